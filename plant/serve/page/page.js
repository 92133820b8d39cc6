// The live page of lornit-read: draws the records the server pushes
// (server-sent events on /events) and asks for trends from the store.
// Every text that comes from a device or a setting is set as textContent,
// never as markup.
'use strict';

(function () {
  const CHANNELS = 16;
  const LIMITS = 4;
  const KEPT_EVENTS = 200;
  // Trends change per quarter of an hour: asked again at most this often,
  // and only when readings arrive.
  const TRENDS_EVERY_MS = 60 * 1000;

  const devices = new Map();  // address -> {card, parts, latest, good}
  let lineInfo = null;
  let trends = null;
  let trendsAskedAt = 0;
  let trendChart = null;
  let eventChart = null;
  const eventPoints = [];
  const charts = typeof window.Chart === 'function';

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function localTime(iso) {
    if (!iso) return '—';
    const d = new Date(iso);
    return isNaN(d) ? String(iso) : d.toLocaleString();
  }

  function formatNumber(v, decimals) {
    if (typeof v !== 'number' || !isFinite(v)) return '—';
    return Number(v.toFixed(decimals)).toString();
  }

  // ---- Devices

  function makeCard(address) {
    const card = el('article', 'device wait');
    card.dataset.address = String(address);
    const head = el('header');
    head.append(el('h2', null, 'Address ' + address));
    const state = el('span', 'state', 'waiting for the first reading');
    const reason = el('span', 'reason');
    head.append(state, reason);
    card.append(head);

    const ident = el('dl', 'ident');
    const field = (label, className) => {
      ident.append(el('dt', null, label));
      const dd = el('dd', className, '—');
      ident.append(dd);
      return dd;
    };
    const parts = {
      state, reason,
      id: field('Device', 'id'),
      version: field('Software', 'version'),
      lastGood: field('Last good reading', 'last-good'),
      seq: field('Reading no.', 'seq'),
      glitches: field('Misreads dropped', 'glitches'),
      channels: [],
      limits: [],
    };
    card.append(ident);

    const grid = el('div', 'channels');
    for (let c = 1; c <= CHANNELS; ++c) {
      const cell = el('div', 'channel');
      cell.dataset.channel = String(c);
      const top = el('div', 'ch-head');
      top.append(el('span', 'ch-no', String(c)));
      const name = el('span', 'ch-name');
      top.append(name);
      const value = el('div', 'value', '—');
      const rate = el('div', 'rate', '');
      const lamps = el('div', 'lamps');
      const brk = el('span', 'lamp break', 'break');
      const shrt = el('span', 'lamp short', 'short');
      brk.title = 'Break, channel ' + c;
      shrt.title = 'Short circuit, channel ' + c;
      lamps.append(brk, shrt);
      cell.append(top, value, rate, lamps);
      grid.append(cell);
      parts.channels.push({ cell, name, value, rate, brk, shrt });
    }
    card.append(grid);

    const limits = el('div', 'limits');
    limits.append(el('span', 'limits-label', 'Limit switches'));
    for (let i = 1; i <= LIMITS; ++i) {
      const lamp = el('span', 'lamp limit', String(i));
      lamp.dataset.limit = String(i);
      lamp.title = 'Limit switch ' + i;
      limits.append(lamp);
      parts.limits.push(lamp);
    }
    card.append(limits);
    return { card, parts, latest: null, good: null };
  }

  function setLamp(lamp, flags, i) {
    const known = Array.isArray(flags);
    lamp.classList.toggle('on', known && flags[i] === true);
    lamp.classList.toggle('unknown', !known);
  }

  function drawDevice(d) {
    const p = d.parts;
    const latest = d.latest;
    const good = d.good;
    const failing = latest && latest.result !== 0;
    d.card.classList.toggle('wait', !latest);
    d.card.classList.toggle('ok', !!latest && !failing);
    d.card.classList.toggle('fail', !!failing);
    d.card.classList.toggle('stale', !!failing && !!good);
    d.card.dataset.seq = latest ? String(latest.seq) : '';
    d.card.dataset.goodSeq = good ? String(good.seq) : '';
    p.state.textContent = !latest ? 'waiting for the first reading' : failing ? 'failing' : 'answering';
    p.reason.textContent = failing ? String(latest.error || ('code ' + latest.result)) : '';
    const shown = latest || good;
    p.id.textContent = shown && shown.id != null ? String(shown.id) : '(not read)';
    p.version.textContent = shown && shown.version != null ? String(shown.version) : '(not read)';
    p.lastGood.textContent = good ? localTime(good.timestamp) : 'none yet';
    p.lastGood.title = good ? String(good.timestamp) : '';
    p.seq.textContent = latest ? String(latest.seq) : '—';
    // Counts read once and dropped (docs/record.md): the sum, and which
    // channels had them.
    const glitches = shown && Array.isArray(shown.glitches) ? shown.glitches : null;
    let dropped = '—';
    if (glitches) {
      const sum = glitches.reduce((a, g) => a + (typeof g === 'number' ? g : 0), 0);
      const which = glitches.map((g, c) => (g > 0 ? 'ch ' + (c + 1) + ': ' + g : null)).filter((t) => t);
      dropped = String(sum) + (which.length ? ' (' + which.join(', ') + ')' : '');
    }
    p.glitches.textContent = dropped;
    p.glitches.classList.toggle('some', !!glitches && dropped !== '0');
    const held = latest && Array.isArray(latest.suspect) ? latest.suspect : [];

    // Values and lamps from the last good reading: a failed one reads none.
    const r = good;
    for (let c = 0; c < CHANNELS; ++c) {
      const ch = p.channels[c];
      const map = r && Array.isArray(r.channels) ? r.channels[c] : null;
      ch.name.textContent = map && map.name ? String(map.name) : '';
      let value = '—';
      let mapped = false;
      if (r && Array.isArray(r.counts)) {
        // A channel the map names carries its scaled total (weight x total).
        if (map) {
          const scaled = typeof map.total === 'number' ? map.total
            : (typeof map.weight === 'number' ? r.counts[c] * map.weight : null);
          if (scaled !== null) {
            value = formatNumber(scaled, 3) + (map.unit ? ' ' + map.unit : '');
            mapped = true;
          }
        }
        if (!mapped) value = String(r.counts[c]);
      }
      ch.value.textContent = value;
      ch.value.classList.toggle('mapped', mapped);
      // A count held until the next reading decides: shown, not counted.
      const isHeld = held.includes(c + 1);
      ch.cell.classList.toggle('suspect', isHeld);
      ch.cell.title = isHeld ? 'Count held: the next reading decides whether it was a misread' : '';
      const rate = r && Array.isArray(r.rates) ? r.rates[c] : null;
      ch.rate.textContent = typeof rate === 'number' ? formatNumber(rate, 3) + ' /s' : '';
      setLamp(ch.brk, r ? r.break : null, c);
      setLamp(ch.shrt, r ? r.short_circuit : null, c);
    }
    for (let i = 0; i < LIMITS; ++i) {
      setLamp(p.limits[i], r ? r.limit_switches : null, i);
    }
  }

  function takeDevice(entry) {
    let d = devices.get(entry.address);
    if (!d) {
      d = makeCard(entry.address);
      devices.set(entry.address, d);
      document.getElementById('devices').append(d.card);
      addTrendDevice(entry.address);
    }
    d.latest = entry.latest;
    d.good = entry.good;
    drawDevice(d);
  }

  // ---- Lamp events

  const KIND_NAMES = { break: 'break', short_circuit: 'short circuit', limit_switch: 'limit switch' };

  function takeEvent(e, redraw) {
    const list = document.getElementById('events');
    const item = el('li', e.on ? 'on' : 'off');
    item.dataset.address = String(e.address);
    item.append(el('time', null, localTime(e.timestamp)));
    const kind = KIND_NAMES[e.kind] || String(e.kind);
    const what = (e.kind === 'limit_switch' ? kind + ' ' : kind + ', channel ') + e.number;
    item.append(el('span', 'what', 'address ' + e.address + ': ' + what + (e.on ? ' on' : ' off')));
    list.prepend(item);
    while (list.children.length > KEPT_EVENTS) list.lastChild.remove();
    eventPoints.push({ x: Date.parse(e.timestamp), y: e.address, on: !!e.on, label: what });
    while (eventPoints.length > KEPT_EVENTS) eventPoints.shift();
    if (redraw) drawEventChart();
  }

  function drawEventChart() {
    if (!charts) return;
    // At least the last quarter of an hour, up to now.
    const now = Date.now();
    const xs = eventPoints.map((p) => p.x);
    const xMin = Math.min(now - 15 * 60 * 1000, ...xs);
    const xMax = Math.max(now, ...xs);
    const data = {
      datasets: [{
        label: 'lamp events',
        data: eventPoints,
        pointRadius: 5,
        pointBackgroundColor: eventPoints.map((p) => (p.on ? '#dc2626' : '#9ca3af')),
        borderColor: 'transparent',
      }],
    };
    if (!eventChart) {
      eventChart = new window.Chart(document.getElementById('event-chart'), {
        type: 'scatter',
        data,
        options: {
          animation: false,
          maintainAspectRatio: false,
          plugins: {
            legend: { display: false },
            tooltip: { callbacks: { label: (c) => 'address ' + c.raw.y + ': ' + c.raw.label + (c.raw.on ? ' on' : ' off') } },
          },
          scales: {
            x: { type: 'linear', min: xMin, max: xMax, ticks: { callback: (v) => new Date(v).toLocaleTimeString() } },
            y: { title: { display: true, text: 'address' }, ticks: { stepSize: 1 }, suggestedMin: 0,
              suggestedMax: Math.max(1, ...devices.keys()) + 1 },
          },
        },
      });
    } else {
      eventChart.data = data;
      eventChart.options.scales.x.min = xMin;
      eventChart.options.scales.x.max = xMax;
      eventChart.update('none');
    }
  }

  // ---- Trends

  function addTrendDevice(address) {
    const select = document.getElementById('trend-device');
    const option = el('option', null, 'Address ' + address);
    option.value = String(address);
    select.append(option);
  }

  function askTrends(force) {
    const now = Date.now();
    if (!lineInfo || !lineInfo.store || (!force && now - trendsAskedAt < TRENDS_EVERY_MS)) return;
    trendsAskedAt = now;
    fetch('trends.json', { cache: 'no-store' })
      .then((r) => r.json())
      .then((t) => { trends = t; drawTrends(); })
      .catch(() => { document.getElementById('trends-note').textContent = 'The store could not be read.'; });
  }

  function rateOf(increase, coveredMs) {
    return coveredMs > 0 ? increase / (coveredMs / 1000) : null;
  }

  function drawTrends() {
    const note = document.getElementById('trends-note');
    if (!trends) return;
    if (trends.error) {
      note.textContent = 'The store could not be read: ' + String(trends.error);
      return;
    }
    note.textContent = 'From the store, by quarters of an hour up to the current one.';
    document.getElementById('trends').hidden = false;
    const address = Number(document.getElementById('trend-device').value);
    const device = (trends.devices || []).find((d) => d.address === address);
    const body = document.querySelector('#trend-table tbody');
    body.replaceChildren();
    const windows = {};
    if (device) for (const w of device.windows) windows[w.window] = w;
    for (let c = 0; c < CHANNELS; ++c) {
      const row = el('tr');
      row.append(el('th', null, String(c + 1)));
      for (const name of ['hour', 'shift', 'day']) {
        const w = windows[name];
        row.append(el('td', 'total', w ? String(w.increase[c]) : '—'));
        row.append(el('td', 'rate', w ? formatNumber(rateOf(w.increase[c], w.covered_ms), 3) : '—'));
      }
      body.append(row);
    }
    drawTrendChart(device);
  }

  function drawTrendChart(device) {
    if (!charts) return;
    const channel = Number(document.getElementById('trend-channel').value) - 1;
    // Every quarter of the last day, a gap where the device was not read.
    const byStart = new Map((device ? device.series : []).map((b) => [b.start_ms, b]));
    const labels = [];
    const values = [];
    for (let t = trends.end_ms - 96 * trends.bucket_ms; t < trends.end_ms; t += trends.bucket_ms) {
      const b = byStart.get(t);
      labels.push(new Date(t).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }));
      values.push(b ? rateOf(b.increase[channel], b.covered_ms) : null);
    }
    const data = {
      labels,
      datasets: [{ label: 'channel ' + (channel + 1) + ', counts per second', data: values, borderColor: '#2563eb',
        backgroundColor: '#93c5fd', spanGaps: false, pointRadius: 2 }],
    };
    if (!trendChart) {
      trendChart = new window.Chart(document.getElementById('trend-chart'), {
        type: 'line',
        data,
        options: { animation: false, maintainAspectRatio: false,
          scales: { x: { ticks: { maxTicksLimit: 12 } }, y: { beginAtZero: true } } },
      });
    } else {
      trendChart.data = data;
      trendChart.update('none');
    }
  }

  // ---- The stream

  function takeState(s) {
    lineInfo = s;
    document.getElementById('line').textContent = s.line + ' (' + s.port + ', ' + s.speed + ' baud)';
    document.title = 'lornit-read ' + s.line;
    for (const entry of s.devices) takeDevice(entry);
    document.getElementById('events').replaceChildren();
    eventPoints.length = 0;
    for (const e of s.events) takeEvent(e, false);
    drawEventChart();
    const trendNote = document.getElementById('trends-note');
    const exportNote = document.getElementById('export-note');
    const exportButton = document.querySelector('#export button');
    if (s.store) {
      exportNote.textContent = 'The same rows as lornit-read --report, for the devices of this line.';
      exportButton.disabled = false;
      askTrends(true);
    } else {
      trendNote.textContent = 'Trends need --store: lornit-read keeps the totals of each quarter of an hour '
        + 'in the store, and this page shows the last hour, shift and day from it.';
      exportNote.textContent = 'Reports need --store.';
      exportButton.disabled = true;
    }
  }

  function connect() {
    const connection = document.getElementById('connection');
    const source = new EventSource('events');
    source.addEventListener('open', () => { connection.textContent = 'live'; connection.className = 'connection live'; });
    // EventSource comes back by itself after a lost connection; the
    // greeting then brings the state. An answer that is no stream (the
    // server's streams are all taken: 503) closes it for good, so the page
    // asks again itself a little later.
    source.addEventListener('error', () => {
      connection.textContent = 'connection lost, reconnecting…';
      connection.className = 'connection lost';
      if (source.readyState === EventSource.CLOSED) {
        setTimeout(connect, 5000);
      }
    });
    source.addEventListener('state', (m) => takeState(JSON.parse(m.data)));
    source.addEventListener('reading', (m) => {
      takeDevice(JSON.parse(m.data));
      askTrends(false);
    });
    source.addEventListener('lamp', (m) => takeEvent(JSON.parse(m.data), true));
  }

  function start() {
    const channelSelect = document.getElementById('trend-channel');
    for (let c = 1; c <= CHANNELS; ++c) {
      const option = el('option', null, String(c));
      option.value = String(c);
      channelSelect.append(option);
    }
    document.getElementById('trend-device').addEventListener('change', drawTrends);
    channelSelect.addEventListener('change', drawTrends);
    const today = new Date();
    const iso = new Date(today.getTime() - today.getTimezoneOffset() * 60000).toISOString().slice(0, 10);
    for (const name of ['from', 'to']) document.querySelector('#export input[name=' + name + ']').value = iso;
    if (!charts) {
      document.getElementById('chart-note').textContent =
        'Charts need Chart.js from the package libjs-chart.js, which is not installed; the rest of the page works without it.';
      for (const c of document.querySelectorAll('.chart-box')) c.hidden = true;
    }
    connect();
  }

  start();
}());
