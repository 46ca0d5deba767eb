// The gateway's status page: one panel per card, kept live by the
// gateway's event stream. A level on the page is always what the card
// reported, never what a click asked for.
'use strict';

(() => {
  const LinesPerGroup = 32;
  const HistorySize = 100;

  const langParam = new URLSearchParams(location.search).get('lang');
  const query = langParam ? '?lang=' + encodeURIComponent(langParam) : '';
  let T = {};
  let gateway = {};
  let token = sessionStorage.getItem('keldagw-token') || '';
  let cards = [];       // by index: { data, el, dirty, fresh }
  let stream = null;
  let frameRequested = false;

  const $ = (id) => document.getElementById(id);
  const fill = (text, ...args) => text.replace(/%(\d)/g, (m, n) => (args[n - 1] !== undefined ? args[n - 1] : m));
  const el = (tag, className, text) => {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const bit = (word, line) => ((word >>> (line % LinesPerGroup)) & 1) === 1;
  const pad = (n, w) => String(n).padStart(w, '0');
  const clock = (ms) => {
    const d = new Date(ms);
    return `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}.${pad(d.getMilliseconds(), 3)}`;
  };

  function setStream(state, text) {
    const s = $('stream');
    s.className = 'stream ' + state;
    s.lastElementChild.textContent = text;
  }

  function notice(text) {
    const n = $('notice');
    n.textContent = text || '';
    n.hidden = !text;
  }

  // --- building the panels ---

  function fact(list, label) {
    const div = el('div');
    div.append(el('dt', '', label));
    const dd = el('dd');
    div.append(dd);
    list.append(div);
    return dd;
  }

  function bank(card, kind, group) {
    const box = el('div', 'bank');
    const title = (kind === 'in' ? T.inputs : T.outputs) + (card.data.groups > 1 ? ' · ' + fill(T.group, group) : '');
    box.append(el('h3', '', title));
    const leds = el('div', 'leds');
    const writable = kind === 'out' && !gateway.readOnly;
    for (let i = 0; i < LinesPerGroup; i++) {
      const line = group * LinesPerGroup + i;
      const led = el(kind === 'out' ? 'button' : 'span', 'led');
      if (kind === 'out') {
        led.type = 'button';
        led.disabled = !writable;
        led.addEventListener('click', () => toggle(card, line, led));
      }
      led.dataset.line = kind + line;
      led.append(el('i'), el('span', '', String(line)));
      leds.append(led);
      card.leds[kind][line] = led;
    }
    box.append(leds);
    return box;
  }

  function panel(data) {
    const card = { data, leds: { in: [], out: [] }, dirty: true, fresh: 0, shown: { inputs: [], outputs: [] } };
    const root = el('section', 'card');
    root.id = 'card-' + data.index;
    root.dataset.name = data.name;
    const head = el('div', 'head');
    card.light = el('span', 'light');
    head.append(card.light, el('h2', '', data.name));
    root.append(head);
    const facts = el('dl', 'facts');
    card.address = fact(facts, T.address);
    card.unit = fact(facts, T.unit);
    card.frame = fact(facts, T.frame);
    card.rate = fact(facts, T.rate);
    card.type = fact(facts, T.type);
    card.firmware = fact(facts, T.firmware);
    card.frame.className = 'frame';
    card.rate.className = 'rate';
    root.append(facts);
    card.error = el('p', 'error');
    card.error.setAttribute('role', 'alert');
    root.append(card.error);
    for (let g = 0; g < data.groups; g++) root.append(bank(card, 'in', g));
    for (let g = 0; g < data.groups; g++) root.append(bank(card, 'out', g));
    const log = el('div', 'log');
    log.append(el('h3', '', T.changes));
    const rows = el('div', 'rows');
    const table = el('table');
    const headRow = el('tr');
    for (const h of [T.time, T.frame, T.line, T.level]) headRow.append(el('th', '', h));
    const thead = el('thead');
    thead.append(headRow);
    card.rows = el('tbody');
    table.append(thead, card.rows);
    card.empty = el('p', 'empty', T.noChanges);
    rows.append(table, card.empty);
    log.append(rows);
    root.append(log);
    card.el = root;
    card.fresh = data.history.length;
    return card;
  }

  function build(list) {
    const main = $('cards');
    main.replaceChildren();
    cards = list.map(panel);
    for (const card of cards) main.append(card.el);
    $('summary').textContent = list.length ? fill(T.cards, list.length) : T.noCards;
    if (gateway.readOnly) notice(T.readOnly);
    schedule();
  }

  // --- keeping them live ---

  function schedule() {
    if (!frameRequested) {
      frameRequested = true;
      requestAnimationFrame(render);
    }
  }

  function historyRow(entry) {
    const tr = el('tr');
    tr.append(el('td', '', clock(entry.t)));
    if (entry.line === undefined) {
      tr.append(el('td', '', ''), el('td', '', T.link), el('td', entry.link ? 'on' : 'down', entry.link ? T.linkUp : T.linkDown));
    } else {
      tr.append(el('td', '', String(entry.frame)), el('td', '', entry.line),
        el('td', entry.on ? 'on' : 'off', entry.on ? T.on : T.off));
    }
    return tr;
  }

  function renderCard(card) {
    const d = card.data;
    card.light.classList.toggle('up', d.link);
    card.light.title = d.link ? T.linkUp : T.linkDown;
    card.el.dataset.link = d.link ? 'up' : 'down';
    card.address.textContent = d.address;
    card.unit.textContent = String(d.unit);
    card.frame.textContent = d.frame < 0 ? '–' : String(d.frame);
    card.rate.textContent = String(Math.round(d.rate));
    card.type.textContent = d.typeName || (d.cardType < 0 ? '–' : String(d.cardType));
    card.firmware.textContent = d.firmware < 0 ? '–' : String(d.firmware);
    for (const [kind, words] of [['in', d.inputs], ['out', d.outputs]]) {
      const shown = card.shown[kind === 'in' ? 'inputs' : 'outputs'];
      for (let g = 0; g < d.groups; g++) {
        const word = words[g] >>> 0;
        const before = shown[g];
        if (before === word) continue;
        for (let i = 0; i < LinesPerGroup; i++) {
          const on = bit(word, i);
          if (before !== undefined && bit(before, i) === on) continue;
          const led = card.leds[kind][g * LinesPerGroup + i];
          led.classList.toggle('on', on);
          led.title = fill(kind === 'out' && !gateway.readOnly ? T.switchTo : '%1 %2',
            kind + (g * LinesPerGroup + i), on ? T.on : T.off);
        }
        shown[g] = word;
      }
    }
    // Only the rows added since the last frame: a busy card must not
    // rebuild its table sixty times a second.
    const fresh = Math.min(card.fresh, HistorySize);
    for (let i = fresh - 1; i >= 0; i--) card.rows.prepend(historyRow(d.history[i]));
    while (card.rows.rows.length > HistorySize) card.rows.lastElementChild.remove();
    card.fresh = 0;
    card.empty.hidden = d.history.length > 0;
  }

  function render() {
    frameRequested = false;
    for (const card of cards) {
      if (card.dirty) {
        renderCard(card);
        card.dirty = false;
      }
    }
  }

  function remember(card, entries) {
    const h = card.data.history;
    h.unshift(...entries.reverse());
    if (h.length > HistorySize) h.length = HistorySize;
    card.fresh += entries.length;
  }

  function onSnapshot(list) {
    const same = list.length === cards.length && list.every((c, i) => c.name === cards[i].data.name
      && c.groups === cards[i].data.groups);
    if (!same) {
      build(list);
      return;
    }
    list.forEach((data, i) => {
      const card = cards[i];
      card.data = data;
      card.rows.replaceChildren();
      card.fresh = data.history.length;
      card.dirty = true;
    });
    schedule();
  }

  function onReport(e) {
    const card = cards[e.card];
    if (!card) return;
    const d = card.data;
    d.frame = e.frame;
    d.link = true;
    d.inputs[e.group] = e.in;
    d.outputs[e.group] = e.out;
    if (e.changed.length) {
      remember(card, e.changed.map((line) => {
        const output = line.startsWith('out');
        const n = Number(line.slice(output ? 3 : 2));
        return { t: e.t, frame: e.frame, line, on: bit(output ? e.out : e.in, n) };
      }));
    }
    card.dirty = true;
    schedule();
  }

  function onLink(e) {
    const card = cards[e.card];
    if (!card) return;
    card.data.link = e.up;
    remember(card, [{ t: e.t, link: e.up }]);
    card.dirty = true;
    schedule();
  }

  function onStats(list) {
    for (const s of list) {
      const card = cards[s.card];
      if (!card) continue;
      card.data.rate = s.rate;
      card.data.counters.reports = s.reports;
      card.dirty = true;
    }
    schedule();
  }

  function connect() {
    stream = new EventSource('api/events' + query);
    const on = (name, handler) => stream.addEventListener(name, (m) => handler(JSON.parse(m.data)));
    on('snapshot', onSnapshot);
    on('report', onReport);
    on('link', onLink);
    on('stats', onStats);
    stream.onopen = () => {
      setStream('live', T.live);
      if (!gateway.readOnly) notice('');
    };
    stream.onerror = () => {
      if (stream.readyState === EventSource.CLOSED) {
        // Refused (the gateway has all the live viewers it takes): try
        // again later instead of hammering it.
        setStream('closed', T.reconnecting);
        notice(T.tooManyViewers);
        setTimeout(connect, 10000);
      } else {
        setStream('', T.reconnecting);
      }
    };
  }

  // --- switching outputs ---

  async function toggle(card, line, led) {
    if (gateway.readOnly || led.classList.contains('pending')) return;
    const group = Math.floor(line / LinesPerGroup);
    const want = !bit(card.data.outputs[group], line);
    led.classList.add('pending');
    led.title = fill(T.switching, 'out' + line);
    card.error.textContent = '';
    try {
      const headers = { 'Content-Type': 'text/plain' };
      if (token) headers.Authorization = 'Bearer ' + token;
      const url = `api/cards/${encodeURIComponent(card.data.name)}/out/${line}${query}`;
      const answer = await fetch(url, { method: 'POST', headers, body: want ? 'on' : 'off' });
      const body = await answer.json().catch(() => ({}));
      if (answer.status === 401) $('token').hidden = false;
      if (!answer.ok) card.error.textContent = body.text || body.error || T.noAnswer;
    } catch (err) {
      card.error.textContent = T.noAnswer;
    } finally {
      led.classList.remove('pending');
      card.shown.outputs[group] = undefined; // its title comes back
      card.dirty = true;
      schedule();
    }
  }

  function tokenForm() {
    const form = $('token');
    form.querySelector('label').textContent = T.tokenPrompt;
    form.querySelector('button').textContent = T.tokenUse;
    form.hidden = !(gateway.tokenRequired && !token);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      token = $('token-input').value.trim();
      sessionStorage.setItem('keldagw-token', token);
      form.hidden = true;
      for (const card of cards) card.error.textContent = '';
    });
  }

  async function start() {
    try {
      const texts = await (await fetch('api/texts' + query)).json();
      T = texts.texts;
      document.documentElement.lang = texts.lang;
      document.title = T.title;
      $('title').textContent = T.title;
      setStream('', T.reconnecting);
      const state = await (await fetch('api/cards')).json();
      gateway = state.gateway;
      tokenForm();
      build(state.cards);
      connect();
    } catch (err) {
      notice(T.noAnswer || 'The gateway did not answer.');
      setTimeout(start, 5000);
    }
  }

  start();
})();
