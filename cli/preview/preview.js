// The preview page: builds a control for every parameter the plug-in declares (from
// /api/info), asks the server for a new frame on every change, draws the frames,
// the transfer curve and the command line that renders the frame on screen.
//
// At most one frame request is in flight; changes made meanwhile are sent as one,
// the newest, when it returns. The server coalesces in the same way across tabs.
'use strict';

const $ = (id) => document.getElementById(id);

const state = {
  info: null,
  values: {},      // parameter key -> option text, as the command line takes it
  host: 'auto',
  depth: 'auto',
  size: 'proxy',   // of the frames shown: proxy, or full after "render full"
  view: 'side',
  zoom: 'fit',
  picking: false,
  before: null,    // {meta, pixels} of the frame shown
  after: null,
  beforeKey: '',
  inFlight: false,
  dirty: false,
  changedAt: 0,    // when the newest change was made, for the latency shown
  latencyMs: 0,
};
// For tests and the curious: the frames on screen and the state.
window.drelmo = state;

// A frame: 4-byte little-endian length, JSON, then width * height RGBA bytes.
function parseFrame(buffer) {
  const length = new DataView(buffer).getUint32(0, true);
  const meta = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
  const pixels = new Uint8ClampedArray(buffer, 4 + length, meta.width * meta.height * 4);
  return { meta, pixels };
}

function query(extra) {
  const q = new URLSearchParams();
  q.set('host', state.host);
  q.set('depth', state.depth);
  for (const p of state.info.params) q.set(p.key, state.values[p.key]);
  for (const [k, v] of Object.entries(extra || {})) q.set(k, v);
  return q.toString();
}

function say(text, error) {
  const s = $('status');
  s.textContent = text;
  s.classList.toggle('error', !!error);
}

function draw(canvas, frame) {
  // Setting a canvas's size clears and reallocates it, so only when it changes.
  if (canvas.width !== frame.meta.width) canvas.width = frame.meta.width;
  if (canvas.height !== frame.meta.height) canvas.height = frame.meta.height;
  canvas.getContext('2d').putImageData(new ImageData(frame.pixels, frame.meta.width, frame.meta.height), 0, 0);
  applyZoom();
}

async function fetchFrame(url) {
  const response = await fetch(url, { cache: 'no-store' });
  if (!response.ok) throw new Error(await response.text());
  return parseFrame(await response.arrayBuffer());
}

// The input as the chosen world holds it, fetched again only when the world or
// the size changes.
async function updateBefore() {
  const key = `${state.host}|${state.depth}|${state.size}`;
  if (key === state.beforeKey) return;
  const q = new URLSearchParams({ host: state.host, depth: state.depth, size: state.size });
  state.before = await fetchFrame('/api/before?' + q);
  state.beforeKey = key;
  draw($('before'), state.before);
}

function changed() {
  state.dirty = true;
  state.changedAt = performance.now();
  state.size = 'proxy';
  $('download').href = '/api/download?' + query();
  pump();
}

async function pump() {
  if (state.inFlight || !state.dirty) return;
  state.dirty = false;
  state.inFlight = true;
  document.body.dataset.busy = 'true';
  const asked = state.changedAt;
  try {
    const frame = await fetchFrame('/api/render?' + query({ size: 'proxy' }));
    const fetched = performance.now();
    await updateBefore();
    show(frame);
    state.timing = { fetchMs: fetched - asked, drawMs: performance.now() - fetched };
    state.latencyMs = performance.now() - asked;
    markInvalid(null);
  } catch (e) {
    say(e.message, true);
    markInvalid(e.message);
  } finally {
    state.inFlight = false;
    if (state.dirty) pump();
    else document.body.dataset.busy = 'false';
  }
}

function show(frame) {
  state.after = frame;
  draw($('after'), frame);
  const m = frame.meta;
  $('command').textContent = m.command;
  $('shown').textContent = `${m.size === 'full' ? 'full size' : 'proxy'} ${m.width}×${m.height}, ${m.world}` +
      (m.note ? ` (${m.note})` : '');
  say(`rendered in ${m.renderMs.toFixed(1)} ms` + (state.latencyMs ? `, shown ${state.latencyMs.toFixed(0)} ms after the change` : ''));
  document.body.dataset.generation = String(m.generation);
  drawCurve(m.curve);
}

// The option whose message the server sent is marked.
function markInvalid(message) {
  for (const p of state.info.params) {
    const row = $('param-' + p.key);
    if (row) row.classList.toggle('invalid', !!message && message.startsWith(p.flag + ':'));
  }
}

async function renderFull() {
  say('rendering at full size…');
  document.body.dataset.busy = 'true';
  try {
    const frame = await fetchFrame('/api/render?' + query({ size: 'full' }));
    state.size = 'full';
    await updateBefore();
    show(frame);
  } catch (e) {
    say(e.message, true);
  } finally {
    document.body.dataset.busy = 'false';
  }
}

// Controls, from what the plug-in declares.
function control(p) {
  const row = document.createElement('div');
  row.className = 'param';
  row.id = 'param-' + p.key;
  row.dataset.kind = p.kind;
  const head = document.createElement('div');
  head.className = 'head';
  const label = document.createElement('label');
  label.textContent = p.name;
  label.title = `${p.flag}: ${p.accepts}; default ${p.default}`;
  const reset = document.createElement('button');
  reset.type = 'button';
  reset.className = 'reset';
  reset.textContent = '↺';
  reset.title = `Reset ${p.name} to ${p.default}`;
  head.append(label, reset);
  const body = document.createElement('div');
  body.className = 'body';
  row.append(head, body);
  let set;  // shows a value in the control

  if (p.kind === 'float' || p.kind === 'percent') {
    const step = String(Math.pow(10, -p.precision));
    const slider = Object.assign(document.createElement('input'),
        { type: 'range', min: p.sliderMin, max: p.sliderMax, step, name: p.key });
    const field = Object.assign(document.createElement('input'),
        { type: 'number', min: p.validMin, max: p.validMax, step: 'any', name: p.key + '-value' });
    label.htmlFor = field.id = 'value-' + p.key;
    slider.setAttribute('aria-label', p.name);
    body.append(slider, field);
    if (p.kind === 'percent') body.append('%');
    set = (v) => { slider.value = v; field.value = v; };
    // The slider's steps run from its minimum, so the last may fall short of its
    // maximum (0.001 in steps of 0.01 ends at 0.991): there, the maximum is meant.
    const fromSlider = () => (p.sliderMax - Number(slider.value) < Number(step) ? String(p.sliderMax) : slider.value);
    slider.addEventListener('input', () => {
      field.value = fromSlider();
      state.values[p.key] = field.value;
      changed();
    });
    field.addEventListener('input', () => {
      if (field.value === '') return;
      slider.value = field.value;
      state.values[p.key] = field.value;
      changed();
    });
  } else if (p.kind === 'popup') {
    const select = document.createElement('select');
    select.name = p.key;
    label.htmlFor = select.id = 'value-' + p.key;
    p.choices.forEach((c, i) => select.append(new Option(c, String(i + 1))));
    body.append(select);
    set = (v) => { select.value = v; };
    select.addEventListener('change', () => { state.values[p.key] = select.value; changed(); });
  } else if (p.kind === 'checkbox') {
    const box = Object.assign(document.createElement('input'), { type: 'checkbox', name: p.key });
    label.htmlFor = box.id = 'value-' + p.key;
    body.append(box);
    set = (v) => { box.checked = v === 'true'; };
    box.addEventListener('change', () => { state.values[p.key] = box.checked ? 'true' : 'false'; changed(); });
  } else if (p.kind === 'colour') {
    const picker = Object.assign(document.createElement('input'), { type: 'color', name: p.key });
    const field = Object.assign(document.createElement('input'), { type: 'text', name: p.key + '-value' });
    label.htmlFor = field.id = 'value-' + p.key;
    picker.setAttribute('aria-label', p.name);
    field.title = 'R,G,B bytes, or R,G,B with decimals for a floating-point colour';
    body.append(picker, field);
    set = (v) => { field.value = v; picker.value = hexOf(v); };
    picker.addEventListener('input', () => {
      const h = picker.value;
      const text = [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)).join(',');
      field.value = text;
      state.values[p.key] = text;
      changed();
    });
    field.addEventListener('change', () => { picker.value = hexOf(field.value); state.values[p.key] = field.value; changed(); });
    state.pivotKey = p.key;
    state.setPivot = (text) => { set(text); state.values[p.key] = text; changed(); };
  }
  reset.addEventListener('click', () => { set(p.default); state.values[p.key] = p.default; changed(); });
  set(p.value);
  state.values[p.key] = p.value;
  p.set = set;
  return row;
}

// "R,G,B" bytes or decimals as #rrggbb, for the colour picker.
function hexOf(text) {
  const parts = text.split(',').map(Number);
  if (parts.length !== 3 || parts.some((n) => !Number.isFinite(n))) return '#808080';
  const decimals = text.includes('.');
  return '#' + parts.map((n) => {
    const b = Math.max(0, Math.min(255, Math.round(decimals ? n * 255 : n)));
    return b.toString(16).padStart(2, '0');
  }).join('');
}

function choose(select, options, value, onChange) {
  for (const o of options) select.append(new Option(o, o));
  select.value = value;
  select.addEventListener('change', () => onChange(select.value));
}

// The curve, on the same axes as `drelmo curve`: input -0.25 to 1.25.
function drawCurve(curve) {
  const canvas = $('curve');
  const g = canvas.getContext('2d');
  const W = canvas.width, H = canvas.height, M = 28;
  const pts = curve.points;
  let low = -0.25, high = 1.25;
  for (let i = 1; i < pts.length; i += 2) { low = Math.min(low, pts[i]); high = Math.max(high, pts[i]); }
  low = Math.max(low, -1);
  high = Math.min(high, 2);
  const px = (x) => M + (x + 0.25) / 1.5 * (W - 2 * M);
  const py = (y) => H - M - (y - low) / (high - low) * (H - 2 * M);
  g.clearRect(0, 0, W, H);
  g.fillStyle = '#232327';
  g.fillRect(px(0), py(1), px(1) - px(0), py(0) - py(1));
  g.strokeStyle = '#38383e';
  g.lineWidth = 1;
  g.beginPath();
  for (let v = -1; v <= 2; v += 0.25) {
    if (v >= -0.25 && v <= 1.25) { g.moveTo(px(v), py(low)); g.lineTo(px(v), py(high)); }
    if (v >= low && v <= high) { g.moveTo(px(-0.25), py(v)); g.lineTo(px(1.25), py(v)); }
  }
  g.stroke();
  g.strokeStyle = '#60606a';
  g.beginPath();
  g.moveTo(px(Math.max(-0.25, low)), py(Math.max(-0.25, low)));
  g.lineTo(px(Math.min(1.25, high)), py(Math.min(1.25, high)));
  g.stroke();
  g.strokeStyle = '#33b3e6';
  g.setLineDash([4, 4]);
  g.beginPath();
  g.moveTo(px(curve.pivot), py(low));
  g.lineTo(px(curve.pivot), py(high));
  g.stroke();
  g.setLineDash([]);
  g.strokeStyle = '#ff9e26';
  g.lineWidth = 2;
  g.beginPath();
  for (let i = 0; i < pts.length; i += 2) {
    const y = Math.min(high, Math.max(low, pts[i + 1]));
    if (i === 0) g.moveTo(px(pts[i]), py(y)); else g.lineTo(px(pts[i]), py(y));
  }
  g.stroke();
  g.fillStyle = '#9a9aa2';
  g.font = '11px sans-serif';
  for (const t of [0, 0.5, 1]) {
    g.fillText(String(t), px(t) - 6, H - M + 14);
    g.fillText(String(t), 4, py(t) + 4);
  }
  $('curve-note').textContent = `input lightness across, output up; pivot ${curve.pivot.toFixed(3)}`;
}

function applyZoom() {
  const stage = $('stage');
  stage.classList.toggle('fit', state.zoom === 'fit');
  for (const id of ['before', 'after']) {
    const c = $(id);
    // 1:1 is one image pixel to one pixel of the screen.
    c.style.width = state.zoom === 'fit' ? '' : (c.width / window.devicePixelRatio) + 'px';
  }
}

function setView(view) {
  state.view = view;
  const stage = $('stage');
  stage.classList.toggle('side', view === 'side');
  stage.classList.toggle('split', view === 'split');
  $('divider').hidden = view !== 'split';
  for (const b of document.querySelectorAll('[data-view]')) b.classList.toggle('on', b.dataset.view === view);
}

// The image pixel under a pointer event on a canvas.
function pixelAt(canvas, event) {
  const r = canvas.getBoundingClientRect();
  const x = Math.floor((event.clientX - r.left) / r.width * canvas.width);
  const y = Math.floor((event.clientY - r.top) / r.height * canvas.height);
  return x >= 0 && y >= 0 && x < canvas.width && y < canvas.height ? { x, y } : null;
}

function valuesAt(frame, x, y) {
  if (!frame || x >= frame.meta.width || y >= frame.meta.height) return '–';
  const i = (y * frame.meta.width + x) * 4;
  return Array.from(frame.pixels.slice(i, i + 4)).join(' ');
}

function onPointer(event) {
  const at = pixelAt(event.currentTarget, event);
  if (!at) return;
  $('pointer').textContent = `x ${at.x}  y ${at.y}   before RGBA ${valuesAt(state.before, at.x, at.y)}` +
      `   after RGBA ${valuesAt(state.after, at.x, at.y)}   (8-bit view)`;
}

function onPick(event) {
  if (!state.picking || !state.before || !state.setPivot) return;
  const at = pixelAt(event.currentTarget, event);
  if (!at) return;
  const i = (at.y * state.before.meta.width + at.x) * 4;
  const p = state.before.pixels;
  state.setPivot(`${p[i]},${p[i + 1]},${p[i + 2]}`);
  state.picking = false;
  $('pick').setAttribute('aria-pressed', 'false');
  $('stage').classList.remove('picking');
}

function dragDivider() {
  const divider = $('divider');
  const stage = $('stage');
  const move = (event) => {
    const r = $('after').getBoundingClientRect();
    const f = Math.max(0, Math.min(1, (event.clientX - r.left) / r.width));
    stage.style.setProperty('--split', (f * 100).toFixed(2) + '%');
  };
  divider.addEventListener('pointerdown', (event) => {
    divider.setPointerCapture(event.pointerId);
    divider.addEventListener('pointermove', move);
  });
  divider.addEventListener('pointerup', () => divider.removeEventListener('pointermove', move));
}

async function copyCommand() {
  const text = $('command').textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    // Pages not served from this machine have no clipboard interface.
    const area = Object.assign(document.createElement('textarea'), { value: text });
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
  say('command copied');
}

async function start() {
  const response = await fetch('/api/info');
  state.info = await response.json();
  const i = state.info;
  $('source').textContent = `${i.input}: ${i.width}×${i.height} ${i.samples} ${i.format}` +
      (i.proxyWidth !== i.width ? `, proxy ${i.proxyWidth}×${i.proxyHeight}` : '') + (i.note ? ` (${i.note})` : '');
  const params = $('params');
  for (const p of i.params) params.append(control(p));
  state.host = i.host;
  state.depth = i.depth;
  choose($('host'), i.hosts, i.host, (v) => { state.host = v; changed(); });
  choose($('depth'), i.depths, i.depth, (v) => { state.depth = v; changed(); });
  $('reset-all').addEventListener('click', () => {
    for (const p of i.params) { p.set(p.default); state.values[p.key] = p.default; }
    changed();
  });
  $('render-full').addEventListener('click', renderFull);
  $('copy').addEventListener('click', copyCommand);
  $('pick').addEventListener('click', () => {
    state.picking = !state.picking;
    $('pick').setAttribute('aria-pressed', String(state.picking));
    $('stage').classList.toggle('picking', state.picking);
  });
  for (const b of document.querySelectorAll('[data-view]')) b.addEventListener('click', () => setView(b.dataset.view));
  for (const b of document.querySelectorAll('[data-zoom]')) b.addEventListener('click', () => {
    state.zoom = b.dataset.zoom;
    for (const o of document.querySelectorAll('[data-zoom]')) o.classList.toggle('on', o === b);
    applyZoom();
  });
  for (const id of ['before', 'after']) {
    $(id).addEventListener('pointermove', onPointer);
    $(id).addEventListener('click', onPick);
  }
  dragDivider();
  changed();
}

start().catch((e) => say(e.message, true));
