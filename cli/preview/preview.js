// The preview page: builds a control for every parameter the plug-in declares (from
// /api/info), asks the server for a new frame on every change, draws the frames,
// the transfer curve and the command line that renders the frame on screen.
//
// Each change of the settings gets the next number of this page's own (seq); the
// server sends it back in the frame with the settings it rendered, and a frame is
// shown only when it is of this page and of settings at least as new as those on
// screen. A full-size frame is shown only while its settings are still the
// current ones. The command line is always the shown frame's.
//
// At most one proxy request is in flight; changes made meanwhile are sent as one,
// the newest, when it returns. The server coalesces in the same way.
'use strict';

const $ = (id) => document.getElementById(id);

const state = {
  info: null,
  token: new URLSearchParams(location.search).get('token') || '',
  client: Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join(''),
  values: {},      // parameter key -> option text, as the command line takes it
  host: 'auto',
  depth: 'auto',
  exposure: 0,     // stops, of the view only
  seq: 0,          // of the newest settings
  shownSeq: -1,    // of the frame on screen
  size: 'proxy',   // of the frames shown: proxy, or full after "render full"
  view: 'side',
  zoom: 'fit',
  picking: false,
  before: null,    // {meta, pixels} of the frame shown
  after: null,
  beforeKey: '',
  inFlight: false,
  dirty: false,
  error: '',       // why the newest settings cannot render, if they cannot
  changedAt: 0,    // when the newest change was made, for the latency shown
  latencyMs: 0,
  stopped: false,
};
// For tests and the curious: the frames on screen and the state.
window.drelmo = state;

const STOPPED = 'the preview has stopped: its server no longer answers (start drelmo preview again)';

// A frame: 4-byte little-endian length, JSON, width * height RGBA bytes, then the
// curve's points as little-endian float32 pairs.
function parseFrame(buffer) {
  const view = new DataView(buffer);
  const length = view.getUint32(0, true);
  const meta = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
  const bytes = meta.width * meta.height * 4;
  const pixels = new Uint8ClampedArray(buffer, 4 + length, bytes);
  if (meta.curve) {
    const points = new Float32Array(meta.curve.count * 2);
    for (let i = 0, at = 4 + length + bytes; i < points.length; i++, at += 4) points[i] = view.getFloat32(at, true);
    meta.curve.points = points;
  }
  return { meta, pixels };
}

function api(route, params) {
  const q = new URLSearchParams(params);
  q.set('token', state.token);
  return `/api/${route}?${q}`;
}

// The room the picture has, in pixels of the screen, when it is fitted: frames
// larger than that come reduced to it, which is all the screen can show of them.
function view() {
  if (state.zoom !== 'fit' || !state.room) return {};
  return { view: `${state.room.w}x${state.room.h}` };
}

function settings(extra) {
  const q = { host: state.host, depth: state.depth };
  for (const p of state.info.params) q[p.key] = state.values[p.key];
  return Object.assign(q, extra || {});
}

function say(text, error) {
  const s = $('status');
  s.textContent = text;
  s.classList.toggle('error', !!error);
}

async function get(url) {
  let response;
  try {
    response = await fetch(url, { cache: 'no-store' });
  } catch (e) {
    state.stopped = true;
    throw new Error(STOPPED);
  }
  if (!response.ok) throw new Error(await response.text());
  return response;
}

async function fetchFrame(url) {
  return parseFrame(await (await get(url)).arrayBuffer());
}

function draw(canvas, frame) {
  // Setting a canvas's size clears and reallocates it, so only when it changes.
  if (canvas.width !== frame.meta.width) canvas.width = frame.meta.width;
  if (canvas.height !== frame.meta.height) canvas.height = frame.meta.height;
  canvas.getContext('2d').putImageData(new ImageData(frame.pixels, frame.meta.width, frame.meta.height), 0, 0);
  applyZoom();
}

// The input as the chosen world holds it, fetched again only when the world, the
// size or the exposure changes.
async function updateBefore(size) {
  const key = `${state.host}|${state.depth}|${size}|${state.exposure}|${view().view}`;
  if (key === state.beforeKey) return;
  const frame = await fetchFrame(api('before', Object.assign({ host: state.host, depth: state.depth, size,
                                                               exposure: state.exposure }, view())));
  state.before = frame;
  state.beforeKey = key;
  draw($('before'), frame);
}

function changed() {
  state.seq += 1;
  state.dirty = true;
  state.changedAt = performance.now();
  const link = $('download');
  link.href = api('download', settings());
  pump();
}

async function pump() {
  if (state.inFlight || !state.dirty) return;
  state.dirty = false;
  state.inFlight = true;
  document.body.dataset.busy = 'true';
  const asked = state.changedAt;
  const seq = state.seq;
  try {
    const frame = await fetchFrame(api('render', settings(Object.assign({ size: 'proxy', exposure: state.exposure,
                                                                          client: state.client, seq }, view()))));
    const fetched = performance.now();
    if (seq === state.seq) state.error = '';
    await updateBefore('proxy');
    if (show(frame, 'proxy')) {
      state.timing = { fetchMs: fetched - asked, drawMs: performance.now() - fetched };
      state.latencyMs = performance.now() - asked;
      report(frame);
    }
    markInvalid(null);
  } catch (e) {
    if (seq === state.seq) state.error = e.message;
    say(e.message, true);
    markInvalid(e.message);
  } finally {
    state.inFlight = false;
    if (state.dirty && !state.stopped) pump();
    else document.body.dataset.busy = 'false';
  }
}

// Shows a frame if it is this page's and not older than the frame on screen;
// true when it did.
function show(frame, size) {
  const m = frame.meta;
  if (m.client !== state.client || m.seq < state.shownSeq) return false;
  if (size === 'full' && m.seq !== state.seq) return false;
  state.after = frame;
  state.shownSeq = m.seq;
  state.size = size;
  draw($('after'), frame);
  $('command').textContent = m.command;
  $('shown').textContent = `${m.size === 'full' ? 'full size' : 'proxy'} ${m.renderWidth}×${m.renderHeight}, ${m.world}` +
      (m.note ? ` (${m.note})` : '');
  document.body.dataset.generation = String(m.generation);
  document.body.dataset.seq = String(m.seq);
  drawCurve(m.curve);
  return true;
}

function report(frame) {
  const m = frame.meta;
  let text = `rendered in ${m.renderMs.toFixed(1)} ms`;
  if (m.size === 'full') text = `rendered at full size in ${m.renderMs.toFixed(0)} ms`;
  else if (state.latencyMs) text += `, shown ${state.latencyMs.toFixed(0)} ms after the change`;
  if (m.seq !== state.seq) text += '; newer settings are on their way';
  if (m.changedOnDisk) text += `; ${m.changedOnDisk}`;
  say(text, !!m.changedOnDisk);
}

// The option whose message the server sent is marked.
function markInvalid(message) {
  for (const p of state.info.params) {
    const row = $('param-' + p.key);
    if (row) row.classList.toggle('invalid', !!message && message.startsWith(p.flag + ':'));
  }
}

async function renderFull() {
  const seq = state.seq;
  state.latencyMs = 0;
  say('rendering at full size…');
  document.body.dataset.busy = 'true';
  try {
    const frame = await fetchFrame(api('render', settings(Object.assign({ size: 'full', exposure: state.exposure,
                                                                          client: state.client, seq }, view()))));
    if (frame.meta.seq !== state.seq) {
      say('the settings changed while the full-size frame rendered, so it is not shown');
      return;
    }
    await updateBefore('full');
    if (show(frame, 'full')) report(frame);
  } catch (e) {
    say(e.message, true);
  } finally {
    document.body.dataset.busy = state.inFlight ? 'true' : 'false';
  }
}

// The full-size file, fetched with word of its progress, then saved.
async function download(event) {
  event.preventDefault();
  if (state.error) {
    say('nothing to download: ' + state.error, true);
    return;
  }
  const link = $('download');
  if (link.getAttribute('aria-disabled') === 'true') return;
  link.setAttribute('aria-disabled', 'true');
  say('preparing the full-size download…');
  try {
    const response = await get(link.href);
    const name = /filename="([^"]*)"/.exec(response.headers.get('Content-Disposition') || '');
    const url = URL.createObjectURL(await response.blob());
    const save = Object.assign(document.createElement('a'), { href: url, download: name ? name[1] : 'drelmo' });
    document.body.append(save);
    save.click();
    save.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    say('download ready: ' + save.download);
  } catch (e) {
    say(e.message, true);
  } finally {
    link.removeAttribute('aria-disabled');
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
    // Typing renders on a pause or on Enter, not on every keystroke.
    let pause = 0;
    const typed = () => {
      clearTimeout(pause);
      if (field.value === '' || field.value === state.values[p.key]) return;
      slider.value = field.value;
      state.values[p.key] = field.value;
      changed();
    };
    field.addEventListener('input', () => { clearTimeout(pause); pause = setTimeout(typed, 400); });
    field.addEventListener('change', typed);
    field.addEventListener('keydown', (e) => { if (e.key === 'Enter') typed(); });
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
    field.title = 'R,G,B bytes, #rrggbb, or R,G,B with decimals for a floating-point colour';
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

// "R,G,B" bytes, decimals or "#rrggbb" as #rrggbb, for the colour picker.
function hexOf(text) {
  const t = text.trim();
  if (/^#[0-9a-fA-F]{6}$/.test(t)) return t.toLowerCase();
  const parts = t.split(',').map(Number);
  if (parts.length !== 3 || parts.some((n) => !Number.isFinite(n))) return '#808080';
  const decimals = t.includes('.');
  return '#' + parts.map((n) => {
    const b = Math.max(0, Math.min(255, Math.round(decimals ? n * 255 : n)));
    return b.toString(16).padStart(2, '0');
  }).join('');
}

function choose(select, options, value, onChange) {
  for (const o of options) select.append(new Option(o.name, o.value));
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

// Fit scales each picture to the room it has, up as well as down; enlarged
// pictures keep their pixels square and sharp (nearest neighbour).
function applyZoom() {
  const stage = $('stage');
  stage.classList.toggle('fit', state.zoom === 'fit');
  const caption = state.view === 'side' ? 20 : 0;
  const roomW = state.view === 'side' ? (stage.clientWidth - 8) / 2 : stage.clientWidth;
  const roomH = stage.clientHeight - caption - 2;
  const dpr = window.devicePixelRatio;
  state.room = { w: Math.max(1, Math.ceil(roomW * dpr)), h: Math.max(1, Math.ceil(roomH * dpr)) };
  for (const id of ['before', 'after']) {
    const c = $(id);
    let scale = 1 / window.devicePixelRatio;  // 1:1 is one image pixel to one pixel of the screen
    if (state.zoom === 'fit' && c.width > 0 && c.height > 0)
      scale = Math.max(0.01, Math.min(roomW / c.width, roomH / c.height));
    c.style.width = (c.width * scale) + 'px';
    c.style.height = (c.height * scale) + 'px';
    c.style.imageRendering = scale * window.devicePixelRatio >= 1 ? 'pixelated' : 'auto';
  }
}

// After the room changes, a frame that was reduced to the old room is asked again.
function roomChanged() {
  const before = state.room;
  applyZoom();
  const f = state.after;
  if (!f || state.zoom !== 'fit' || !before) return;
  const m = f.meta;
  const reduced = m.width < m.renderWidth;
  const grew = state.room.w > before.w * 1.1 || state.room.h > before.h * 1.1;
  const shrank = state.room.w < before.w * 0.7 && state.room.h < before.h * 0.7;
  if ((reduced && grew) || shrank) {
    if (state.size === 'full') renderFull(); else changed();
  }
}

function setView(view) {
  state.view = view;
  const stage = $('stage');
  stage.classList.toggle('side', view === 'side');
  stage.classList.toggle('split', view === 'split');
  $('divider').hidden = view !== 'split';
  for (const b of document.querySelectorAll('[data-view]')) b.classList.toggle('on', b.dataset.view === view);
  roomChanged();
}

// The image pixel under a pointer event on a canvas.
function pixelAt(canvas, event) {
  const r = canvas.getBoundingClientRect();
  const x = Math.floor((event.clientX - r.left) / r.width * canvas.width);
  const y = Math.floor((event.clientY - r.top) / r.height * canvas.height);
  return x >= 0 && y >= 0 && x < canvas.width && y < canvas.height ? { x, y } : null;
}

// That pixel's place in the proxy, where the server keeps the worlds' values.
function proxyPixel(at, frame) {
  return { x: Math.min(state.info.proxyWidth - 1, Math.floor(at.x * state.info.proxyWidth / frame.meta.width)),
           y: Math.min(state.info.proxyHeight - 1, Math.floor(at.y * state.info.proxyHeight / frame.meta.height)) };
}

function bytesAt(frame, x, y) {
  if (!frame || x >= frame.meta.width || y >= frame.meta.height) return '–';
  const i = (y * frame.meta.width + x) * 4;
  return Array.from(frame.pixels.slice(i, i + 4)).join(' ');
}

function valueText(v) {
  return typeof v === 'number' ? (Number.isInteger(v) ? String(v) : v.toPrecision(5)) : String(v);
}

// The world's values under the pointer, asked one at a time.
let readout = { busy: false, next: null };
async function readWorld(at) {
  readout.next = at;
  if (readout.busy) return;
  readout.busy = true;
  try {
    while (readout.next) {
      const { x, y, bytes } = readout.next;
      readout.next = null;
      const p = proxyPixel({ x, y }, state.after || state.before);
      const j = await (await get(api('pixel', { x: p.x, y: p.y, host: state.host, depth: state.depth,
                                                 client: state.client }))).json();
      const after = j.after && j.seq === state.shownSeq ? j.after.map(valueText).join(' ') : '–';
      $('pointer').textContent = `x ${x}  y ${y}   RGBA (${j.units}) before ${j.before.map(valueText).join(' ')}` +
          `   after ${after}   8-bit view: ${bytes}`;
    }
  } catch (e) {
    $('pointer').textContent = e.message;
  } finally {
    readout.busy = false;
  }
}

function onPointer(event) {
  const at = pixelAt(event.currentTarget, event);
  if (!at) return;
  const bytes = `before ${bytesAt(state.before, at.x, at.y)}, after ${bytesAt(state.after, at.x, at.y)}`;
  readWorld({ x: at.x, y: at.y, bytes });
}

// A value of the world as a pivot's decimal, which always keeps a point.
function decimal(v) {
  if (Number.isInteger(v)) return v + '.0';
  const t = String(v);
  return t.includes('.') ? t : v.toPrecision(9);
}

async function onPick(event) {
  if (!state.picking || !state.before || !state.setPivot) return;
  const at = pixelAt(event.currentTarget, event);
  if (!at) return;
  state.picking = false;
  $('pick').setAttribute('aria-pressed', 'false');
  $('stage').classList.remove('picking');
  const p = proxyPixel(at, state.before);
  try {
    const j = await (await get(api('pixel', { x: p.x, y: p.y, host: state.host, depth: state.depth }))).json();
    const [r, g, b] = j.before;
    if (![r, g, b].every(Number.isFinite)) {
      say(`pick pivot: that pixel holds ${j.before.slice(0, 3).join(', ')}, which is no colour`, true);
      return;
    }
    // Bytes from an 8-bit world; from deeper ones the colour itself, as decimals.
    if (j.units === '0..255') state.setPivot(`${r},${g},${b}`);
    else if (j.units === '0..32768') state.setPivot([r, g, b].map((v) => decimal(v / 32768)).join(','));
    else state.setPivot([r, g, b].map(decimal).join(','));
  } catch (e) {
    say(e.message, true);
  }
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
  if (!state.token) throw new Error('this address has no token: open the address drelmo preview printed');
  state.info = await (await get(api('info', {}))).json();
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
  $('download').addEventListener('click', download);
  $('copy').addEventListener('click', copyCommand);
  $('toggle-controls').addEventListener('click', () => {
    const hidden = document.body.classList.toggle('no-controls');
    $('toggle-controls').setAttribute('aria-pressed', String(!hidden));
  });
  const exposure = $('exposure');
  exposure.addEventListener('input', () => {
    state.exposure = Number(exposure.value);
    $('exposure-value').textContent = (state.exposure > 0 ? '+' : '') + exposure.value;
    changed();
  });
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
    // 1:1 wants the frame whole; fit, one the size of its room.
    changed();
  });
  for (const id of ['before', 'after']) {
    $(id).addEventListener('pointermove', onPointer);
    $(id).addEventListener('click', onPick);
  }
  applyZoom();
  new ResizeObserver(roomChanged).observe($('stage'));
  dragDivider();
  changed();
}

start().catch((e) => say(e.message, true));
