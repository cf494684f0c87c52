#pragma once
// Folds the settings file under the command line: what the pilot typed for this run wins,
// the file fills in the rest, and the command line's own defaults cover what the file leaves
// absent.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "settings/settings.hpp"

namespace drovix::app {

// Whether any argument is one of `flags`, either alone ("--ws-port 9100") or before an
// "=" ("--ws-port=9100"). The parser has already turned values into options; this only
// tells a typed value apart from a default that happens to be equal.
bool explicitly_set(const std::vector<std::string>& argv, std::initializer_list<std::string_view> flags);

// Fills `options` from `settings` wherever the matching flag was not typed in `argv`.
// The "--no-..." switches are set either way, from the typed flag or from the setting.
// Returns `options`.
Options& apply_to_namespace(const settings::Settings& settings, Options& options,
                            const std::vector<std::string>& argv);

}  // namespace drovix::app
