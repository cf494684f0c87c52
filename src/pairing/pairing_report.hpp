#pragma once
// The pairing text a terminal shows at start-up, and the one predicate that decides
// whether the token may be written: a terminal is watched by the machine's owner, a file
// is what pilots send to support.
#include <cstdio>
#include <optional>
#include <string>

#include "pairing/pair_link.hpp"

namespace drovix::pairing {

// False for an absent, closed or undecidable stream; in doubt, false.
bool is_a_terminal(std::FILE* stream) noexcept;
bool secrets_may_be_written() noexcept;

// Lines joined by '\n', no final line break. Without allow_secrets the link is withheld.
std::string headless_pairing_report(const PairingInfo& info, const std::optional<std::string>& code,
                                    bool allow_secrets);

}  // namespace drovix::pairing
