// Skyrill Controller: the browser half of the phone transmitter. Two touch sticks and the
// switches go to the companion over its control WebSocket; the companion's telemetry comes
// back and drives the arm indicator and the HUD. No framework, no build step.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  // What the companion announces in its hello; used until the hello arrives.
  const DEFAULT_AUX = {
    channels: 5,
    positions: 3,
    positions_per_channel: [2, 3, 3, 2, 2],
    functions: ['arm', 'rate', 'turtle', 'beeper', ''],
  };

  // Cadence. While a stick is held, or a switch changed within the last second, a packet
  // goes out every 10 ms (100 per second). With nothing touched the page still sends ten
  // packets a second: the companion failsafes the pad after 0.5 s without a packet, and a
  // pilot who is armed and lets go of the throttle stick (it stays where it was left) must
  // not be dropped into failsafe for resting a thumb.
  const FAST_MS = 10;
  const IDLE_MS = 100;
  const SWITCH_BURST_MS = 1000;
  const MAX_BUFFERED = 16 * 1024; // skip a packet rather than queue stale ones on a slow link

  const BACKOFF_FIRST_MS = 500;
  const BACKOFF_MAX_MS = 5000;
  const CLOSE_TAKEOVER = 4001; // another device took control: never steal it back unasked
  const CLOSE_UNPAIRED = 4002; // the companion window unpaired this device
  const TELEMETRY_STALE_MS = 1500;

  const LINK_TEXT = {
    connecting: 'Connecting…',
    granted: 'Control granted',
    refused: 'Refused',
    takenover: 'Taken over',
    unpaired: 'Unpaired',
  };

  const link = {
    ws: null,
    generation: 0, // bumps on every new attempt; stale sockets and lookups are ignored
    state: 'connecting',
    granted: false,
    id: null,
    backoff: BACKOFF_FIRST_MS,
    retryTimer: null,
    retryAt: 0,
    endpointKey: null,
    lastSent: -Infinity,
    lastTelemetry: -Infinity,
  };

  // ---------------------------------------------------------------- pairing details

  // The pairing fragment: #v=1&h=HOST&ws=PORT&t=TOKEN, form-encoded ('+' is a blank).
  function fragment() {
    return new URLSearchParams(location.hash.replace(/^#/, ''));
  }

  function validPort(p) {
    return Number.isInteger(p) && p > 0 && p < 65536;
  }

  async function endpoint() {
    const f = fragment();
    let host = f.get('h') || location.hostname || '127.0.0.1';
    let port = Number(f.get('ws'));
    if (!validPort(port)) {
      const reply = await fetch('/config.json', { cache: 'no-store' });
      if (!reply.ok) throw new Error('config.json answered HTTP ' + reply.status);
      port = Number((await reply.json()).ws_port);
      if (!validPort(port)) throw new Error('config.json names no control port');
    }
    if (host.includes(':') && !host.startsWith('[')) host = '[' + host + ']';
    return { host, port };
  }

  // A token from the pairing link or from a code pairing is remembered per companion, so
  // the page still pairs when it is started from the home screen (no fragment there) and
  // after a code pairing has replaced the token of the link.
  const memoryTokens = new Map(); // when storage is off (private browsing)
  function tokenKey(key) {
    return 'skyrill.token@' + key;
  }
  function storedToken(key) {
    try {
      const t = localStorage.getItem(tokenKey(key));
      if (t !== null) return t;
    } catch (e) {
      /* storage is off */
    }
    return memoryTokens.get(key) || '';
  }
  function storeToken(key, token) {
    if (token) memoryTokens.set(key, token);
    else memoryTokens.delete(key);
    try {
      if (token) localStorage.setItem(tokenKey(key), token);
      else localStorage.removeItem(tokenKey(key));
    } catch (e) {
      /* storage is off: the token lives as long as the page */
    }
  }

  // The link's token is taken once, then dropped from the address bar: a reload must not
  // bring back a token that a later pairing replaced, and it need not stay on show.
  function takeFragmentToken(key) {
    const f = fragment();
    const token = f.get('t');
    if (!token) return;
    storeToken(key, token);
    f.delete('t');
    const rest = f.toString();
    try {
      history.replaceState(null, '', location.pathname + location.search + (rest ? '#' + rest : ''));
    } catch (e) {
      /* the address stays as it was */
    }
  }

  // ---------------------------------------------------------------- connection

  async function connect(options) {
    const opts = options || {};
    const generation = ++link.generation;
    clearTimeout(link.retryTimer);
    link.retryTimer = null;
    dropSocket();
    setLink('connecting');
    let ep;
    try {
      ep = await endpoint();
    } catch (err) {
      if (generation !== link.generation) return;
      scheduleRetry('cannot find the companion: ' + err.message);
      return;
    }
    if (generation !== link.generation) return;

    const key = ep.host + ':' + ep.port;
    link.endpointKey = key;
    takeFragmentToken(key);
    const token = storedToken(key);

    let query = '';
    if (opts.code) query = '?code=' + encodeURIComponent(opts.code);
    else if (token) query = '?token=' + encodeURIComponent(token);

    let ws;
    try {
      ws = new WebSocket('ws://' + ep.host + ':' + ep.port + '/' + query);
    } catch (err) {
      scheduleRetry(String(err.message || err));
      return;
    }
    link.ws = ws;
    ws.onmessage = (ev) => {
      if (link.ws === ws) onMessage(ev.data);
    };
    ws.onclose = (ev) => {
      if (link.ws === ws) onClose(ev);
    };
  }

  function dropSocket() {
    const ws = link.ws;
    link.ws = null;
    link.granted = false;
    if (ws) {
      ws.onmessage = ws.onclose = null;
      try {
        ws.close(1000);
      } catch (e) {
        /* already closing */
      }
    }
  }

  function scheduleRetry(why) {
    const delay = link.backoff;
    link.backoff = Math.min(link.backoff * 2, BACKOFF_MAX_MS);
    link.retryAt = performance.now() + delay;
    setLink('connecting', why || '');
    clearTimeout(link.retryTimer);
    link.retryTimer = setTimeout(() => connect(), delay);
  }

  function onMessage(data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    if (msg.type === 'hello') {
      link.id = typeof msg.id === 'string' ? msg.id : null;
      $('client-id').textContent = link.id || '';
      link.backoff = BACKOFF_FIRST_MS; // reached the companion: the next drop retries quickly
      if (msg.aux && typeof msg.aux === 'object') setAux(msg.aux);
      return;
    }
    if (msg.type === 'control') {
      onControl(msg);
      return;
    }
    if (msg.type === undefined) onTelemetry(msg);
  }

  function onControl(msg) {
    if (msg.granted === true) {
      if (typeof msg.token === 'string' && msg.token) storeToken(link.endpointKey, msg.token);
      link.granted = true;
      setLink('granted');
      sendPacket(performance.now());
      return;
    }
    loseControl();
    if (msg.cause) {
      // refused: the connection stays open, read-only (telemetry keeps coming)
      if (msg.cause === 'bad_token') storeToken(link.endpointKey, ''); // pair again: code or new link
      setLink('refused', msg.detail || msg.reason || '', msg.reason || '', msg.cause);
    } else if (/taken over/i.test(msg.reason || '')) {
      setLink('takenover', msg.reason);
    } else {
      setLink('unpaired', msg.reason || '');
    }
  }

  function onClose(ev) {
    link.ws = null;
    loseControl();
    setArmed(false);
    if (ev.code === CLOSE_TAKEOVER) {
      setLink('takenover', ev.reason || 'control taken over by another client');
      return;
    }
    if (ev.code === CLOSE_UNPAIRED) {
      storeToken(link.endpointKey, '');
      setLink('unpaired', ev.reason || 'unpaired from the companion window');
      return;
    }
    scheduleRetry(ev.reason || '');
  }

  // Whoever flies next (this page again or another device) must arm deliberately.
  function loseControl() {
    link.granted = false;
    const funcs = aux.functions;
    let changed = false;
    for (let i = 0; i < positions.length; i++) {
      if (funcs[i] === 'arm' && positions[i] !== 0) {
        positions[i] = 0;
        changed = true;
      }
    }
    if (changed) renderSwitches();
  }

  // ---------------------------------------------------------------- link display

  function setLink(state, detail, title, cause) {
    link.state = state;
    const el = $('link');
    el.dataset.state = state;
    el.textContent = LINK_TEXT[state] || state;
    el.title = detail || '';
    document.body.dataset.link = state;

    const notice = $('notice');
    const show = state === 'refused' || state === 'takenover' || state === 'unpaired';
    notice.hidden = !show;
    if (!show) return;
    let heading = LINK_TEXT[state];
    if (state === 'refused' && title) heading = 'Refused: ' + title;
    $('notice-title').textContent = heading;
    $('notice-detail').textContent = detail || '';
    $('take-control').hidden = state !== 'takenover';
    $('retry').hidden = state === 'takenover';
    const codeHelps = state === 'unpaired' || (state === 'refused' && cause && cause !== 'watch');
    $('code-form').hidden = !codeHelps;
  }

  setInterval(() => {
    if (link.state !== 'connecting') return;
    const el = $('link');
    const left = link.retryTimer ? Math.max(0, link.retryAt - performance.now()) : 0;
    el.textContent = left > 0 ? 'Connecting… ' + (left / 1000).toFixed(1) + ' s' : LINK_TEXT.connecting;
  }, 200);

  // A page brought back to the front, or a network that came back, retries at once.
  function retrySoon() {
    if (link.state === 'connecting' && link.retryTimer) connect();
  }
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) retrySoon();
  });
  window.addEventListener('online', retrySoon);

  $('take-control').addEventListener('click', () => connect());
  $('retry').addEventListener('click', () => connect());
  $('code-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const code = $('code-input').value.replace(/\D/g, '');
    if (code.length !== 9) {
      $('notice-detail').textContent = 'the pairing code has nine digits';
      return;
    }
    $('code-input').value = '';
    $('code-input').blur();
    connect({ code });
  });

  // ---------------------------------------------------------------- telemetry and HUD

  function setArmed(armed) {
    const el = $('arm');
    el.dataset.armed = armed ? 'true' : 'false';
    el.textContent = armed ? 'ARMED' : 'DISARMED';
  }

  function onTelemetry(t) {
    link.lastTelemetry = performance.now();
    // armed is what the companion reports, not the local switch: it refuses to arm with the
    // throttle up, and it disarms on its own (failsafe, handover)
    setArmed(Array.isArray(t.aux) && Number(t.aux[0]) !== 0);
    if (typeof t.alt === 'number' && isFinite(t.alt)) $('alt').textContent = t.alt.toFixed(1) + ' m';
    if (typeof t.rate === 'number' && isFinite(t.rate)) $('rate').textContent = Math.round(t.rate) + ' Hz';
    const alive = t.alive === true;
    $('alive').dataset.alive = alive ? 'true' : 'false';
    $('alive').textContent = alive ? 'live' : 'off';
    if (Array.isArray(t.q) && t.q.length === 4 && t.q.every((v) => typeof v === 'number' && isFinite(v))) {
      showAttitude(t.q);
    }
  }

  setInterval(() => {
    if (performance.now() - link.lastTelemetry > TELEMETRY_STALE_MS) {
      $('rate').textContent = '–';
      $('alive').dataset.alive = 'false';
      $('alive').textContent = 'off';
    }
  }, 250);

  // Roll and pitch from the attitude quaternion [x, y, z, w]. The simulator's world is y-up;
  // the craft's body axes are x to the right, y up and z forward. Pitch is the climb of the
  // nose (positive up), roll the dip of the right side (positive right side down).
  function rollPitch(q) {
    let [x, y, z, w] = q;
    const n = Math.hypot(x, y, z, w) || 1;
    x /= n;
    y /= n;
    z /= n;
    w /= n;
    const rightUp = 2 * (x * y + w * z); // world-y of the body's right axis
    const upUp = 1 - 2 * (x * x + z * z); // world-y of the body's up axis
    const forwardUp = 2 * (y * z - w * x); // world-y of the body's forward axis
    const pitch = Math.asin(Math.max(-1, Math.min(1, forwardUp)));
    const roll = Math.atan2(-rightUp, upUp);
    return { roll: (roll * 180) / Math.PI, pitch: (pitch * 180) / Math.PI };
  }

  function showAttitude(q) {
    const { roll, pitch } = rollPitch(q);
    const radius = $('horizon').clientWidth / 2;
    // 45 degrees of pitch moves the horizon line to the edge of the dial
    const shift = Math.max(-2, Math.min(2, pitch / 45)) * radius;
    $('horizon-world').style.transform = 'rotate(' + -roll + 'deg) translateY(' + shift + 'px)';
    $('attitude').textContent = 'R ' + Math.round(roll) + '°  P ' + Math.round(pitch) + '°';
  }

  // ---------------------------------------------------------------- switches

  let aux = DEFAULT_AUX;
  let positions = [0, 0, 0, 0, 0];
  let lastSwitch = -Infinity;
  const switchBox = $('switches');

  function setAux(next) {
    const channels = Math.max(0, Math.min(16, Number(next.channels) | 0));
    const perChannel = Array.isArray(next.positions_per_channel) ? next.positions_per_channel : [];
    const functions = Array.isArray(next.functions) ? next.functions : [];
    const fallback = Math.max(2, Number(next.positions) | 0);
    const counts = [];
    const names = [];
    for (let i = 0; i < channels; i++) {
      counts.push(Math.max(2, Number(perChannel[i]) | 0 || fallback));
      names.push(typeof functions[i] === 'string' ? functions[i] : '');
    }
    aux = { channels, positions_per_channel: counts, functions: names };
    positions = counts.map((n, i) => Math.min(positions[i] || 0, n - 1));
    buildSwitches();
  }

  function buildSwitches() {
    switchBox.textContent = '';
    for (let i = 0; i < aux.channels; i++) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'switch';
      b.dataset.channel = String(i);
      b.dataset.function = aux.functions[i] || '';
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = aux.functions[i] ? aux.functions[i].toUpperCase() : 'AUX ' + (i + 1);
      const dots = document.createElement('span');
      dots.className = 'dots';
      for (let p = 0; p < aux.positions_per_channel[i]; p++) dots.appendChild(document.createElement('i'));
      b.append(name, dots);
      switchBox.appendChild(b);
    }
    renderSwitches();
  }

  function renderSwitches() {
    for (const b of switchBox.children) {
      const i = Number(b.dataset.channel);
      const n = aux.positions_per_channel[i];
      b.dataset.position = String(positions[i]);
      b.setAttribute('aria-label', b.firstChild.textContent + ' switch, position ' + positions[i] + ' of ' + (n - 1));
      [...b.lastChild.children].forEach((dot, p) => dot.classList.toggle('on', p === positions[i]));
    }
  }

  function cycle(channel) {
    positions[channel] = (positions[channel] + 1) % aux.positions_per_channel[channel];
    lastSwitch = performance.now();
    renderSwitches();
    sendPacket(lastSwitch);
  }

  // Taps are pointer-based, not clicks: a browser makes no click of a second finger while
  // the first one holds a stick, and a pilot flips the arm switch with a thumb on the throttle.
  const pressed = new Map(); // pointerId -> switch button
  switchBox.addEventListener('pointerdown', (ev) => {
    const b = ev.target.closest('.switch');
    if (!b) return;
    ev.preventDefault();
    pressed.set(ev.pointerId, b);
    b.classList.add('pressed');
  });
  switchBox.addEventListener('pointerup', (ev) => {
    const b = pressed.get(ev.pointerId);
    if (!b) return;
    pressed.delete(ev.pointerId);
    b.classList.remove('pressed');
    const r = b.getBoundingClientRect();
    const inside = ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top && ev.clientY <= r.bottom;
    if (inside) cycle(Number(b.dataset.channel));
  });
  switchBox.addEventListener('pointercancel', (ev) => {
    const b = pressed.get(ev.pointerId);
    pressed.delete(ev.pointerId);
    if (b) b.classList.remove('pressed');
  });
  switchBox.addEventListener('click', (ev) => {
    // keyboard activation only (Enter, Space): pointer taps were handled above
    const b = ev.target.closest('.switch');
    if (b && ev.detail === 0) cycle(Number(b.dataset.channel));
  });

  // ---------------------------------------------------------------- sticks

  // One stick: x and y in -1..1, up positive. A stick follows exactly one pointer, so two
  // thumbs work at once. Released, it springs back to the centre, except that the throttle
  // axis (holdY) stays where it was left.
  function Stick(section, holdY) {
    this.section = section;
    this.gate = section.querySelector('.gate');
    this.knob = section.querySelector('.knob');
    this.holdY = holdY;
    this.pointer = null;
    this.x = 0;
    this.y = holdY ? -1 : 0; // the throttle starts at the bottom
    section.addEventListener('pointerdown', (ev) => this.down(ev));
    section.addEventListener('pointermove', (ev) => this.move(ev));
    section.addEventListener('pointerup', (ev) => this.up(ev));
    section.addEventListener('pointercancel', (ev) => this.up(ev));
    section.addEventListener('lostpointercapture', (ev) => this.up(ev));
    this.render();
  }

  Stick.prototype.down = function (ev) {
    if (this.pointer !== null) return;
    ev.preventDefault();
    this.pointer = ev.pointerId;
    try {
      this.section.setPointerCapture(ev.pointerId);
    } catch (e) {
      /* the pointer is already gone */
    }
    this.section.classList.add('held');
    this.follow(ev);
  };

  Stick.prototype.move = function (ev) {
    if (ev.pointerId === this.pointer) this.follow(ev);
  };

  Stick.prototype.up = function (ev) {
    if (ev.pointerId !== this.pointer) return;
    this.pointer = null;
    this.section.classList.remove('held');
    this.x = 0;
    if (!this.holdY) this.y = 0;
    this.render();
  };

  Stick.prototype.travel = function () {
    const r = this.gate.getBoundingClientRect();
    const knob = this.knob.offsetWidth / 2;
    return {
      cx: r.left + r.width / 2,
      cy: r.top + r.height / 2,
      hx: Math.max(1, r.width / 2 - knob),
      hy: Math.max(1, r.height / 2 - knob),
    };
  };

  Stick.prototype.follow = function (ev) {
    const t = this.travel();
    const clamp = (v) => Math.max(-1, Math.min(1, v));
    this.x = clamp((ev.clientX - t.cx) / t.hx);
    this.y = clamp((t.cy - ev.clientY) / t.hy);
    this.render();
  };

  Stick.prototype.render = function () {
    const t = this.travel();
    this.knob.style.transform = 'translate(' + this.x * t.hx + 'px,' + -this.y * t.hy + 'px)';
  };

  const left = new Stick($('stick-left'), true);
  const right = new Stick($('stick-right'), false);
  window.addEventListener('resize', () => {
    left.render();
    right.render();
  });

  // ---------------------------------------------------------------- packets

  const r3 = (v) => Math.round(v * 1000) / 1000;

  function sendPacket(now) {
    const ws = link.ws;
    if (!ws || !link.granted || ws.readyState !== WebSocket.OPEN) return;
    if (ws.bufferedAmount > MAX_BUFFERED) return;
    ws.send(
      JSON.stringify({
        t: r3((left.y + 1) / 2),
        y: r3(left.x),
        p: r3(right.y),
        r: r3(right.x),
        a: positions.slice(),
      })
    );
    link.lastSent = now;
  }

  setInterval(() => {
    const now = performance.now();
    const busy = left.pointer !== null || right.pointer !== null || now - lastSwitch < SWITCH_BURST_MS;
    if (busy || now - link.lastSent >= IDLE_MS - FAST_MS / 2) sendPacket(now);
  }, FAST_MS);

  // ---------------------------------------------------------------- the page itself

  // no scrolling, zooming, long-press menus or double-tap zoom
  document.addEventListener('touchmove', (ev) => ev.preventDefault(), { passive: false });
  document.addEventListener('gesturestart', (ev) => ev.preventDefault());
  document.addEventListener('contextmenu', (ev) => ev.preventDefault());
  document.addEventListener('dblclick', (ev) => ev.preventDefault());

  const fs = $('fullscreen');
  if (document.fullscreenEnabled) {
    fs.addEventListener('click', () => {
      if (document.fullscreenElement) {
        document.exitFullscreen().catch(() => {});
        return;
      }
      document.documentElement
        .requestFullscreen({ navigationUI: 'hide' })
        .then(() => screen.orientation && screen.orientation.lock && screen.orientation.lock('landscape'))
        .catch(() => {});
    });
  } else {
    fs.hidden = true;
  }

  buildSwitches();
  setArmed(false);
  connect();
})();
