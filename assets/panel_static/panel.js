// Skyrill Companion control panel. Loaded from the panel's own origin only; reads the state
// once a second and the live sticks ten times a second while the page is visible.
'use strict';

(function () {
  const STATE_EVERY_MS = 1000;
  const STICKS_EVERY_MS = 100;
  const TICK_MS = 250;

  const csrfMeta = document.querySelector('meta[name="panel-csrf"]');
  const CSRF = csrfMeta ? csrfMeta.getAttribute('content') : '';

  const $ = (id) => document.getElementById(id);

  // Every settings field, in the file's order. restart: false marks what applies at once.
  const FIELDS = [
    { key: 'ws_port', label: 'Control port (WebSocket)', kind: 'port', min: 1 },
    { key: 'http_port', label: 'Browser controller port', kind: 'port', min: 1 },
    { key: 'http_enabled', label: 'Serve the browser controller', kind: 'flag' },
    { key: 'udp_host', label: 'Telemetry address', kind: 'text', nullable: true },
    { key: 'udp_port', label: 'Telemetry port (UDP)', kind: 'port', min: 1 },
    { key: 'pad_hz', label: 'Pad rate (Hz)', kind: 'rate' },
    { key: 'gamepad', label: 'Gamepad backend', kind: 'choice', choices: ['auto', 'vgamepad', 'mock'] },
    { key: 'mdns_enabled', label: 'Announce on the network (mDNS)', kind: 'flag' },
    { key: 'mdns_name', label: 'mDNS name', kind: 'text', nullable: true },
    { key: 'mdns_interface', label: 'mDNS network interface', kind: 'text', nullable: true },
    { key: 'gui', label: 'Tray toolkit', kind: 'choice', choices: ['auto', 'win32', 'none'] },
    { key: 'gui_enabled', label: 'Show the tray icon', kind: 'flag' },
    { key: 'panel_enabled', label: 'Serve this control panel', kind: 'flag' },
    { key: 'panel_port', label: 'Control panel port (0: any)', kind: 'port', min: 0 },
    { key: 'panel_open_on_start', label: 'Open the panel at start', kind: 'flag' },
    { key: 'require_pair_token', label: 'Require pairing (recommended)', kind: 'flag', restart: false },
    { key: 'pair_token', label: 'Pairing key', kind: 'secret' },
    { key: 'start_with_os', label: 'Start with the computer', kind: 'autostart' },
    { key: 'update_check', label: 'Check for updates at start', kind: 'flag' },
  ];

  let lastState = null;
  let formDirty = false;
  let formFilled = false;
  let codeDeadline = null; // performance.now() ms when the numeric code runs out
  let windowDeadline = null; // the same for the one-tap pairing window
  let windowPaired = null;
  let offline = false;
  let quitting = false;

  // ---- HTTP ----------------------------------------------------------------

  async function getJson(path) {
    const res = await fetch(path, { cache: 'no-store', credentials: 'same-origin' });
    if (!res.ok) throw new Error(path + ': ' + res.status);
    return res.json();
  }

  async function post(path, body) {
    const init = {
      method: 'POST',
      cache: 'no-store',
      credentials: 'same-origin',
      headers: { 'X-Panel-Csrf': CSRF },
    };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      return { ok: false, message: 'the companion is not answering' };
    }
    let answer;
    try {
      answer = await res.json();
    } catch (e) {
      answer = { ok: false, message: 'unexpected answer (' + res.status + ')' };
    }
    if (res.status === 403 && /stale panel/.test(answer.message || '')) $('stale').hidden = false;
    return answer;
  }

  function showResult(el, answer) {
    el.textContent = answer.message || (answer.ok ? 'done.' : 'failed.');
    el.classList.toggle('ok', !!answer.ok);
    el.classList.toggle('fail', !answer.ok);
  }

  // ---- small helpers -------------------------------------------------------

  function setText(id, text) {
    const el = $(id);
    const t = text === null || text === undefined ? '' : String(text);
    if (el.textContent !== t) el.textContent = t;
  }

  function setState(id, text, level) {
    setText(id, text);
    const el = $(id);
    el.classList.toggle('good', level === 'good');
    el.classList.toggle('warn', level === 'warn');
    el.classList.toggle('bad', level === 'bad');
  }

  function clock(seconds) {
    const s = Math.max(0, Math.ceil(seconds));
    const m = Math.floor(s / 60);
    return m + ':' + String(s % 60).padStart(2, '0');
  }

  function num(v, digits) {
    return typeof v === 'number' && isFinite(v) ? v.toFixed(digits) : '–';
  }

  // A QR square arrives as <svg> markup; it is parsed as SVG and only an <svg> root is kept.
  function putSvg(el, markup) {
    const key = markup || '';
    if (el.dataset.svg === key) return;
    el.dataset.svg = key;
    el.textContent = '';
    if (!markup) return;
    const doc = new DOMParser().parseFromString(markup, 'image/svg+xml');
    const root = doc.documentElement;
    if (!root || root.localName !== 'svg' || doc.getElementsByTagName('parsererror').length) return;
    for (const bad of Array.from(root.querySelectorAll('script, foreignObject'))) bad.remove();
    el.appendChild(document.importNode(root, true));
  }

  // ---- the state -------------------------------------------------------------

  const LINK_LEVEL = { controlling: 'good', read_only: 'warn', discovered: 'warn' };

  function renderStatus(st) {
    const link = st.link_state || 'starting';
    const level = LINK_LEVEL[link] || (st.link_state ? 'bad' : '');
    setState('link-state', link.replace(/_/g, ' '), level);
    setText('link-reason', st.link_reason || '');
    const pill = $('link-pill');
    pill.classList.toggle('good', level === 'good');
    pill.classList.toggle('warn', level === 'warn');
    pill.classList.toggle('bad', level === 'bad');
    setText('link-pill-text', link.replace(/_/g, ' '));

    let writer = st.writer ? String(st.writer) : 'nobody';
    if (st.writer && st.control_stale) writer += ' (no packets lately)';
    setText('writer', writer);
    if (typeof st.clients === 'number') {
      setText('clients', st.clients + ' connected, ' + (st.watchers || 0) + ' watching');
    } else {
      setText('clients', '–');
    }

    setText('pad-backend', st.pad_backend || '–');
    if (st.pad_ok === undefined) setState('pad-ok', '', '');
    else setState('pad-ok', st.pad_ok ? 'ok' : 'not ok', st.pad_ok ? 'good' : 'bad');
    setText('pad-error', st.pad_error || '');

    if (st.telem_alive === undefined) {
      setState('telem-alive', '–', '');
      setText('telem-detail', '');
    } else {
      setState('telem-alive', st.telem_alive ? 'alive' : 'silent', st.telem_alive ? 'good' : 'warn');
      const parts = [num(st.telem_rate, 1) + ' frames/s', (st.telem_dropped || 0) + ' dropped'];
      if (st.telem_bad_len !== null && st.telem_bad_len !== undefined) parts.push('last bad length ' + st.telem_bad_len + ' bytes');
      setText('telem-detail', parts.join(' · '));
    }

    if (st.mdns_active === undefined) {
      setState('mdns-state', '–', '');
    } else {
      setState('mdns-state', st.mdns_active ? 'announcing' : 'off', st.mdns_active ? 'good' : 'warn');
    }
    setText('mdns-reason', st.mdns_active ? (st.mdns_name || '') : (st.mdns_reason || ''));

    const usb = st.usb || null;
    if (!usb) {
      setState('usb-state', '–', '');
      setText('usb-note', '');
    } else {
      const connected = usb.connected ? 'connected: ' + usb.connected : String(usb.daemon || '–');
      setState('usb-state', connected, usb.connected ? 'good' : usb.daemon === 'disabled' ? '' : 'warn');
      setText('usb-note', usb.note || '');
    }
  }

  function renderPairing(p, st) {
    putSvg($('qr'), p.qr_svg);
    setText('qr-error', p.qr_error ? 'No QR square: ' + p.qr_error : '');
    setText('pair-url', p.url || '–');
    setText('code', p.code_display || (p.code ? String(p.code) : '–'));
    if (typeof p.code_expires_in === 'number') {
      codeDeadline = performance.now() + p.code_expires_in * 1000;
    } else {
      codeDeadline = null;
    }
    $('new-code').disabled = quitting;
    $('unpair').disabled = quitting || p.can_disconnect === false;

    const demo = p.demo_url || null;
    $('demo').hidden = !demo;
    if (demo) {
      setText('demo-url', demo);
      putSvg($('demo-qr'), p.demo_qr_svg);
      setText('demo-qr-error', p.demo_qr_error ? 'No QR square: ' + p.demo_qr_error : '');
    }

    const w = st.pairing_window;
    if (w && typeof w === 'object') applyWindow(w);
  }

  function applyWindow(w) {
    windowDeadline = w.open && typeof w.seconds_left === 'number' ? performance.now() + w.seconds_left * 1000 : null;
    windowPaired = w.paired || null;
    tick();
  }

  function tick() {
    const now = performance.now();
    if (codeDeadline === null) setText('code-countdown', '');
    else {
      const left = (codeDeadline - now) / 1000;
      setText('code-countdown', left > 0 ? 'number good for ' + clock(left) : 'number expired, a new one is coming');
    }
    if (windowDeadline !== null && windowDeadline > now) {
      const left = Math.ceil((windowDeadline - now) / 1000);
      setText('window-state', 'Pairing window open: ' + left + ' s left. One phone, one tap.');
      $('window-state').dataset.secondsLeft = String(left);
    } else {
      setText('window-state', windowPaired ? 'Paired: ' + windowPaired : '');
      delete $('window-state').dataset.secondsLeft;
    }
  }

  function renderMeta(meta) {
    setText('version', meta.version ? 'version ' + meta.version : '');
    setText('config-path', meta.config_path || '');
    const notes = Array.isArray(meta.notes) ? meta.notes : [];
    const list = $('notes');
    const key = JSON.stringify(notes);
    if (list.dataset.key !== key) {
      list.dataset.key = key;
      list.textContent = '';
      for (const n of notes) {
        const li = document.createElement('li');
        li.textContent = n;
        list.appendChild(li);
      }
    }
    $('no-notes').hidden = notes.length > 0;

    const up = meta.update;
    if (up && up.is_newer) {
      setText('update-text', 'A new version is available: ' + (up.latest || '?') + ' (this is ' + (meta.version || '?') + ').');
      const a = $('update-link');
      if (typeof up.url === 'string' && /^https:\/\//.test(up.url)) {
        a.href = up.url;
        a.hidden = false;
      } else {
        a.hidden = true;
      }
      $('update').hidden = false;
    } else {
      $('update').hidden = true;
    }
    $('quit').hidden = false;
  }

  function renderAutostart(a) {
    const box = $('autostart');
    if (!a || typeof a !== 'object') return;
    if (document.activeElement !== box || !box.dataset.busy) box.checked = !!a.enabled;
    setText('autostart-backend', a.backend ? '(' + a.backend + ')' : '');
  }

  async function refreshState() {
    let s;
    try {
      s = await getJson('/api/state');
    } catch (e) {
      if (!offline) {
        offline = true;
        $('offline').hidden = false;
        $('link-pill').className = 'pill bad';
        setText('link-pill-text', quitting ? 'stopped' : 'not answering');
      }
      return;
    }
    if (offline) {
      offline = false;
      $('offline').hidden = true;
    }
    lastState = s;
    const st = s.status || {};
    renderStatus(st);
    renderPairing(s.pairing || {}, st);
    renderMeta(s.meta || {});
    renderAutostart(s.autostart);
    renderSettings(s.settings || {}, s.settings_problems || []);
  }

  // ---- live sticks -------------------------------------------------------------

  function place(knob, x, y) {
    const cx = Math.max(-1, Math.min(1, Number(x) || 0));
    const cy = Math.max(-1, Math.min(1, Number(y) || 0));
    knob.style.left = (50 + cx * 50) + '%';
    knob.style.top = (50 - cy * 50) + '%';
  }

  function renderSticks(s) {
    const reason = $('sticks-reason');
    if (!s.available) {
      reason.hidden = false;
      reason.textContent = s.reason || 'no live sample';
      return;
    }
    reason.hidden = true;
    const throttle = Number(s.throttle) || 0;
    // throttle runs 0 (bottom) to 1 (top)
    place($('knob-left'), s.yaw, throttle * 2 - 1);
    place($('knob-right'), s.roll, s.pitch);
    setText('v-throttle', num(s.throttle, 2));
    setText('v-yaw', num(s.yaw, 2));
    setText('v-pitch', num(s.pitch, 2));
    setText('v-roll', num(s.roll, 2));
    $('sticks').classList.toggle('stale', !!s.stale);
    const aux = Array.isArray(s.aux) ? s.aux : [];
    const list = $('switches');
    while (list.children.length > aux.length) list.lastChild.remove();
    while (list.children.length < aux.length) list.appendChild(document.createElement('li'));
    aux.forEach((v, i) => {
      const li = list.children[i];
      const t = 'S' + (i + 1) + ' ' + v;
      if (li.textContent !== t) li.textContent = t;
      li.classList.toggle('on', Number(v) > 0);
    });
    const meta = [s.armed ? 'armed' : 'disarmed', 'writer ' + (s.writer || 'none'), (s.packets || 0) + ' packets'];
    if (s.stale) meta.push('stale');
    setText('sticks-meta', meta.join(' · '));
  }

  async function refreshSticks() {
    if (document.visibilityState !== 'visible' || offline) return;
    try {
      renderSticks(await getJson('/api/sticks'));
    } catch (e) {
      /* the state poll reports a companion that stopped answering */
    }
  }

  // ---- settings form -------------------------------------------------------------

  function buildForm() {
    const box = $('fields');
    for (const f of FIELDS) {
      const wrap = document.createElement('div');
      wrap.className = 'field';
      wrap.dataset.key = f.key;
      const id = 'set-' + f.key;
      const label = document.createElement('label');
      label.htmlFor = id;
      label.textContent = f.label;
      let input;
      if (f.kind === 'flag' || f.kind === 'autostart') {
        input = document.createElement('input');
        input.type = 'checkbox';
        wrap.classList.add('check');
      } else if (f.kind === 'choice') {
        input = document.createElement('select');
        for (const c of f.choices) {
          const o = document.createElement('option');
          o.value = c;
          o.textContent = c;
          input.appendChild(o);
        }
      } else {
        input = document.createElement('input');
        if (f.kind === 'port' || f.kind === 'rate') {
          input.type = 'number';
          input.inputMode = f.kind === 'port' ? 'numeric' : 'decimal';
          input.min = f.kind === 'port' ? String(f.min) : '1';
          input.max = f.kind === 'port' ? '65535' : '1000';
          input.step = f.kind === 'port' ? '1' : 'any';
        } else {
          input.type = 'text';
          input.spellcheck = false;
          input.autocomplete = 'off';
        }
      }
      input.id = id;
      input.name = f.key;
      const tag = document.createElement('span');
      tag.className = 'tag';
      if (f.kind === 'secret') {
        input.readOnly = true;
        tag.textContent = 'change it with "replace the pairing key"';
      } else if (f.kind === 'autostart') {
        input.disabled = true;
        tag.textContent = 'set with the switch under devices and key';
      } else if (f.restart === false) {
        tag.textContent = 'applies at once';
        tag.classList.add('live');
      } else {
        tag.textContent = 'applies on restart';
      }
      if (wrap.classList.contains('check')) {
        wrap.append(input, label, tag);
      } else {
        wrap.append(label, input, tag);
      }
      box.appendChild(wrap);
      input.addEventListener('input', () => {
        formDirty = true;
        markChanged();
      });
      input.addEventListener('change', () => {
        formDirty = true;
        markChanged();
      });
    }
  }

  function inputOf(f) {
    return $('set-' + f.key);
  }

  function formValue(f) {
    const el = inputOf(f);
    switch (f.kind) {
      case 'flag':
      case 'autostart':
        return el.checked;
      case 'port': {
        const t = el.value.trim();
        return /^-?\d+$/.test(t) ? Number(t) : t;
      }
      case 'rate': {
        const t = el.value.trim();
        return t !== '' && isFinite(Number(t)) ? Number(t) : t;
      }
      case 'text': {
        const t = el.value.trim();
        return t === '' && f.nullable ? null : t;
      }
      default:
        return el.value;
    }
  }

  function showValue(f, v) {
    const el = inputOf(f);
    if (f.kind === 'flag' || f.kind === 'autostart') el.checked = !!v;
    else if (f.kind === 'secret') el.value = v ? String(v) : '(none)';
    else el.value = v === null || v === undefined ? '' : String(v);
  }

  function markChanged() {
    const saved = (lastState && lastState.settings) || {};
    for (const f of FIELDS) {
      if (f.kind === 'secret' || f.kind === 'autostart') continue;
      const changed = JSON.stringify(formValue(f)) !== JSON.stringify(saved[f.key] === undefined ? null : saved[f.key]);
      $('set-' + f.key).closest('.field').classList.toggle('changed', changed);
    }
  }

  function renderSettings(settings, problems) {
    if (!formDirty || !formFilled) {
      for (const f of FIELDS) showValue(f, settings[f.key]);
      formFilled = true;
      formDirty = false;
      markChanged();
    } else {
      // the key and the start switch are not the form's to edit: keep them current
      for (const f of FIELDS) if (f.kind === 'secret' || f.kind === 'autostart') showValue(f, settings[f.key]);
    }
    const list = $('problems');
    const key = JSON.stringify(problems);
    if (list.dataset.key !== key) {
      list.dataset.key = key;
      list.textContent = '';
      for (const p of problems) {
        const li = document.createElement('li');
        li.textContent = p;
        list.appendChild(li);
      }
    }
  }

  async function saveSettings(ev) {
    ev.preventDefault();
    const before = (lastState && lastState.settings) || {};
    const patch = {};
    for (const f of FIELDS) {
      if (f.kind === 'secret' || f.kind === 'autostart') continue;
      patch[f.key] = formValue(f);
    }
    $('save').disabled = true;
    const answer = await post('/api/settings', patch);
    $('save').disabled = false;
    showResult($('settings-result'), answer);
    if (answer.ok) {
      const waiting = FIELDS.filter(
        (f) => f.restart !== false && f.key in patch && JSON.stringify(patch[f.key]) !== JSON.stringify(before[f.key] === undefined ? null : before[f.key])
      ).map((f) => f.label.toLowerCase());
      setText('restart-note', waiting.length ? 'Waiting for a restart: ' + waiting.join(', ') + '.' : '');
      formDirty = false;
      formFilled = false;
    }
    await refreshState();
  }

  // ---- actions ---------------------------------------------------------------------

  function confirmFirst(title, text, okLabel) {
    const dlg = $('confirm');
    setText('confirm-title', title);
    setText('confirm-text', text);
    setText('confirm-ok', okLabel);
    return new Promise((resolve) => {
      const done = (value) => {
        $('confirm-ok').removeEventListener('click', onOk);
        $('confirm-cancel').removeEventListener('click', onCancel);
        dlg.removeEventListener('close', onCancel);
        if (dlg.open) dlg.close();
        resolve(value);
      };
      const onOk = () => done(true);
      const onCancel = () => done(false);
      $('confirm-ok').addEventListener('click', onOk);
      $('confirm-cancel').addEventListener('click', onCancel);
      dlg.addEventListener('close', onCancel);
      dlg.showModal();
      $('confirm-cancel').focus();
    });
  }

  async function act(button, path, body) {
    button.disabled = true;
    const answer = await post(path, body);
    button.disabled = false;
    showResult($('action-result'), answer);
    return answer;
  }

  function wireActions() {
    $('pair-open').addEventListener('click', async () => {
      const answer = await post('/api/pairing/open');
      showResult($('action-result'), answer);
      if (answer.ok && answer.pairing_window) applyWindow(answer.pairing_window);
      else setText('window-state', answer.message || '');
      refreshState();
    });
    $('new-code').addEventListener('click', async () => {
      await act($('new-code'), '/api/pair/code');
      refreshState();
    });
    $('unpair').addEventListener('click', async () => {
      await act($('unpair'), '/api/pair/unpair');
      refreshState();
    });
    $('rotate').addEventListener('click', async () => {
      const yes = await confirmFirst(
        'Replace the pairing key?',
        'Every paired phone loses access and connected devices are dropped. The phone has to scan the new square to fly again.',
        'Replace the key'
      );
      if (!yes) return;
      await act($('rotate'), '/api/token/rotate');
      formFilled = formDirty ? formFilled : false;
      refreshState();
    });
    $('autostart').addEventListener('change', async () => {
      const box = $('autostart');
      box.dataset.busy = '1';
      const wanted = box.checked;
      box.disabled = true;
      const answer = await post('/api/autostart', { enabled: wanted });
      box.disabled = false;
      delete box.dataset.busy;
      showResult($('action-result'), answer);
      refreshState();
    });
    $('quit').addEventListener('click', async () => {
      const yes = await confirmFirst(
        'Quit the companion?',
        'The virtual gamepad goes to failsafe and the phone loses its link. Start the companion again to fly.',
        'Quit'
      );
      if (!yes) return;
      quitting = true;
      await act($('quit'), '/api/quit');
    });
    $('reload').addEventListener('click', () => location.reload());
    $('settings').addEventListener('submit', saveSettings);
    $('revert').addEventListener('click', () => {
      formDirty = false;
      formFilled = false;
      setText('settings-result', '');
      if (lastState) renderSettings(lastState.settings || {}, lastState.settings_problems || []);
    });
  }

  // ---- loops -------------------------------------------------------------------------

  function loop(fn, every) {
    let running = false;
    const run = async () => {
      if (running) return;
      running = true;
      try {
        await fn();
      } finally {
        running = false;
      }
    };
    run();
    return setInterval(run, every);
  }

  buildForm();
  wireActions();
  loop(refreshState, STATE_EVERY_MS);
  loop(refreshSticks, STICKS_EVERY_MS);
  setInterval(tick, TICK_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      refreshState();
      refreshSticks();
    }
  });
})();
