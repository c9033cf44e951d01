// The viewer pages' shared controls: mouse, keys and touch on the picture,
// the keyboard box, the file panel and the privacy button. The build puts
// this file into the script of tile_viewer.html and h26x_viewer.html, in
// place of their include line (src/webui/embed.cmake), so each page is still
// served as one self-contained document.
//
// Both pages are templates, where a percent sign starts a format sequence:
// this file holds none (the build refuses one), nor a closing script tag.
//
// viewerControls wires the controls of the page's markup (the elements with
// the ids kbd, filesBtn, filePanel, upBtn, fsPath, uploadInput, closeBtn,
// fsList, dropZone and privacyBtn) to the app server's routes. picture is
// the element showing the remote screen (an image or a canvas); positions
// are sent as fractions of its box. onFilesClosed runs after the file panel
// closed and the server was asked to restart the stream, so the page can
// pick the stream up again.
function viewerControls(picture, onFilesClosed) {
  const $ = (id) => document.getElementById(id);
  const SVG_NS = 'http://www.w3.org/2000/svg';

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function icon(name) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#i-' + name);
    svg.appendChild(use);
    return svg;
  }
  async function bodyText(res) {
    try { return (await res.text()).replace(/\s+$/, ''); } catch (e) { return ''; }
  }

  // ---- Input: one request at a time, so the host gets events in order ----
  const queue = [];
  let sending = false;
  function sendInput(ev) {
    // A move waiting behind another move replaces it: only the newest
    // position matters, and a slow link must not build up a backlog.
    const last = queue[queue.length - 1];
    if (ev.kind === 'move' && last && last.kind === 'move') queue[queue.length - 1] = ev;
    else queue.push(ev);
    if (!sending) pump();
  }
  async function pump() {
    sending = true;
    while (queue.length) {
      const ev = queue.shift();
      try {
        await fetch('/input', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(ev) });
      } catch (e) {
        // Failed input is dropped silently.
      }
    }
    sending = false;
  }

  const clamp = (v) => Math.min(1, Math.max(0, v));
  // point gives a position as fractions of the picture, each within 0…1.
  function point(clientX, clientY) {
    const r = picture.getBoundingClientRect();
    return {
      x: r.width > 0 ? clamp((clientX - r.left) / r.width) : 0,
      y: r.height > 0 ? clamp((clientY - r.top) / r.height) : 0,
    };
  }
  function move(p) { sendInput({ kind: 'move', x: p.x, y: p.y }); }
  function button(b, down) { sendInput({ kind: 'button', button: b, down }); }
  function click(b) { button(b, true); button(b, false); }
  function key(vk, down) { sendInput({ kind: 'key', vk, down }); }
  function tap(vk) { key(vk, true); key(vk, false); }

  // ---- Mouse ----
  const MOVE_GAP_MS = 33;
  let lastMove = -Infinity;
  const pressed = new Set();
  // Browser buttons: 0 left, 1 middle, 2 right; the host's: 0 left, 1 right, 2 middle.
  const hostButton = (b) => (b === 1 ? 2 : b === 2 ? 1 : 0);

  picture.addEventListener('mousemove', (e) => {
    e.preventDefault();
    const now = performance.now();
    if (now - lastMove < MOVE_GAP_MS) return;
    lastMove = now;
    move(point(e.clientX, e.clientY));
  });
  picture.addEventListener('mousedown', (e) => {
    e.preventDefault();
    picture.focus({ preventScroll: true });
    lastMove = performance.now();
    move(point(e.clientX, e.clientY));
    const b = hostButton(e.button);
    pressed.add(b);
    button(b, true);
  });
  // A release outside the picture still ends the press it began.
  window.addEventListener('mouseup', (e) => {
    const b = hostButton(e.button);
    if (!pressed.has(b)) return;
    if (e.target === picture) e.preventDefault();
    pressed.delete(b);
    button(b, false);
  });
  picture.addEventListener('wheel', (e) => {
    e.preventDefault();
    // One notch per wheel event, whatever its size; sideways-only turns send nothing.
    if (e.deltaY === 0) return;
    sendInput({ kind: 'scroll', dy: e.deltaY < 0 ? 1 : -1 });
  }, { passive: false });
  picture.addEventListener('contextmenu', (e) => e.preventDefault());
  picture.addEventListener('dragstart', (e) => e.preventDefault());

  // ---- Keys while the picture has focus ----
  const held = new Set();
  picture.addEventListener('keydown', (e) => {
    if (!e.keyCode || e.keyCode === 229) return;
    e.preventDefault();
    held.add(e.keyCode);
    key(e.keyCode, true);
  });
  picture.addEventListener('keyup', (e) => {
    if (!e.keyCode || e.keyCode === 229) return;
    e.preventDefault();
    held.delete(e.keyCode);
    key(e.keyCode, false);
  });
  // Keys still down when the picture loses focus would stay down on the
  // device (the release goes elsewhere): release them there.
  picture.addEventListener('blur', () => {
    for (const vk of held) key(vk, false);
    held.clear();
  });

  // ---- Touch ----
  const LONG_PRESS_MS = 500;
  const TAP_MS = 350;
  const MOVE_SLOP = 0.012;
  const SCROLL_STEP_PX = 6;
  let touchStart = null;      // {x, y} of the first finger, as fractions
  let touchTime = 0;
  let longPress = 0;
  let dragging = false;
  let moved = false;
  let twoFinger = false;
  let twoTime = 0;
  let twoMidY = 0;
  const midY = (t) => (t[0].clientY + t[1].clientY) / 2;
  function cancelLongPress() {
    clearTimeout(longPress);
    longPress = 0;
  }
  picture.addEventListener('touchstart', (e) => {
    e.preventDefault();
    const t = e.touches;
    if (t.length === 1) {
      const p = point(t[0].clientX, t[0].clientY);
      touchStart = p;
      touchTime = performance.now();
      dragging = false;
      moved = false;
      twoFinger = false;
      move(p);
      cancelLongPress();
      longPress = setTimeout(() => {
        longPress = 0;
        dragging = true;
        if (navigator.vibrate) navigator.vibrate(20);
        button(0, true);
      }, LONG_PRESS_MS);
    } else if (t.length >= 2) {
      twoFinger = true;
      twoTime = performance.now();
      twoMidY = midY(t);
      cancelLongPress();
    }
  }, { passive: false });
  picture.addEventListener('touchmove', (e) => {
    e.preventDefault();
    const t = e.touches;
    if (twoFinger) {
      if (t.length < 2) return;
      const y = midY(t);
      if (Math.abs(y - twoMidY) > SCROLL_STEP_PX) {
        sendInput({ kind: 'scroll', dy: y < twoMidY ? 1 : -1 });
        twoMidY = y;
        moved = true;
      }
      return;
    }
    if (t.length !== 1 || !touchStart) return;
    const p = point(t[0].clientX, t[0].clientY);
    if (Math.abs(p.x - touchStart.x) > MOVE_SLOP || Math.abs(p.y - touchStart.y) > MOVE_SLOP) {
      moved = true;
      if (!dragging) cancelLongPress();
    }
    move(p);
  }, { passive: false });
  function touchEnd(e) {
    e.preventDefault();
    cancelLongPress();
    if (dragging) {
      dragging = false;
      button(0, false);
      return;
    }
    if (twoFinger) {
      if (e.touches.length === 0) {
        if (!moved && performance.now() - twoTime < TAP_MS) click(1);
        twoFinger = false;
      }
      return;
    }
    if (e.type === 'touchend' && !moved && performance.now() - touchTime < TAP_MS) click(0);
  }
  picture.addEventListener('touchend', touchEnd, { passive: false });
  picture.addEventListener('touchcancel', touchEnd, { passive: false });

  // ---- Keyboard box (raises the on-screen keyboard on phones) ----
  const TAP_KEYS = new Set([8, 9, 13, 27, 33, 34, 35, 36, 37, 38, 39, 40, 45, 46]);
  const kbd = $('kbd');
  function typeText(text) {
    for (const ch of text) sendInput({ kind: 'text', text: ch });
  }
  kbd.addEventListener('keydown', (e) => {
    if (TAP_KEYS.has(e.keyCode)) {
      e.preventDefault();
      tap(e.keyCode);
    }
  });
  kbd.addEventListener('input', (e) => {
    if (e.isComposing) return;
    const type = e.inputType || '';
    if (type === 'deleteContentBackward') tap(8);
    else if (type === 'insertLineBreak' || type === 'insertParagraph') tap(13);
    else if (type.startsWith('insert')) typeText(e.data != null ? e.data : kbd.value);
    kbd.value = '';
  });
  kbd.addEventListener('compositionend', (e) => {
    if (e.data) typeText(e.data);
    kbd.value = '';
  });

  // ---- File panel ----
  const panel = $('filePanel');
  const fsList = $('fsList');
  let fsPath = '';
  let fsParent = '';
  let listSeq = 0;
  const uploads = new Set();   // names being uploaded, shown above the list

  function formatSize(n) {
    if (n < 1024) return n + ' B';
    if (n < 1048576) return Math.round(n / 1024) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }
  // childPath joins a folder and a name the way the device writes paths.
  function childPath(dir, name) {
    if (!dir) return name;
    const base = dir.replace(/[\/\\]+$/, '');
    const sep = dir.startsWith('/') ? '/' : dir.includes('\\') ? '\\' : '/';
    return base + sep + name;
  }
  function showMessage(text, isError) {
    fsList.replaceChildren(el('div', 'fs-msg' + (isError ? ' error' : ''), text));
    drawUploads();
  }
  function drawUploads() {
    for (const n of fsList.querySelectorAll('.fs-note')) n.remove();
    const first = fsList.firstChild;
    for (const name of uploads) fsList.insertBefore(el('div', 'fs-note', 'Загрузка ' + name + '…'), first);
  }
  async function listDir(path) {
    const seq = ++listSeq;
    showMessage('Загрузка…', false);
    let res;
    try {
      res = await fetch('/fs/list?path=' + encodeURIComponent(path), { cache: 'no-store' });
    } catch (e) {
      if (seq === listSeq) showMessage(e.message, true);
      return;
    }
    if (!res.ok) {
      const text = await bodyText(res);
      if (seq === listSeq) showMessage(text, true);
      return;
    }
    let data;
    try {
      data = await res.json();
    } catch (e) {
      if (seq === listSeq) showMessage(e.message, true);
      return;
    }
    if (seq !== listSeq) return;
    fsPath = typeof data.path === 'string' ? data.path : '';
    fsParent = typeof data.parent === 'string' ? data.parent : '';
    $('fsPath').textContent = fsPath;
    $('fsPath').title = fsPath;
    const entries = Array.isArray(data.entries) ? data.entries : [];
    fsList.replaceChildren();
    if (!entries.length) fsList.appendChild(el('div', 'fs-msg', 'Пусто'));
    for (const entry of entries) {
      if (!entry || typeof entry !== 'object') continue;
      const name = String(entry.name);
      const path = childPath(fsPath, name);
      const row = el('div', 'fs-row' + (entry.isDir === true ? ' dir' : ''));
      row.appendChild(icon(entry.isDir === true ? 'folder' : 'doc'));
      row.appendChild(el('span', 'fs-name', name));
      if (entry.isDir === true) {
        row.addEventListener('click', () => listDir(path));
      } else {
        row.appendChild(el('span', 'fs-size', formatSize(Number(entry.size) || 0)));
        const link = el('a', '', 'скачать');
        link.href = '/fs/get?path=' + encodeURIComponent(path);
        link.download = name;
        row.appendChild(link);
      }
      fsList.appendChild(row);
    }
    drawUploads();
  }
  async function upload(file) {
    const target = childPath(fsPath, file.name);
    uploads.add(file.name);
    drawUploads();
    let problem = null;
    try {
      const res = await fetch('/fs/put?path=' + encodeURIComponent(target), { method: 'POST', body: file });
      if (!res.ok) problem = await bodyText(res);
    } catch (e) {
      problem = e.message;
    }
    uploads.delete(file.name);
    if (problem !== null) alert('Ошибка загрузки: ' + problem);
    listDir(fsPath);
  }
  $('filesBtn').addEventListener('click', async () => {
    let res;
    try {
      res = await fetch('/fs/open', { method: 'POST' });
    } catch (e) {
      alert('Не удалось открыть файлы: ' + e.message);
      return;
    }
    if (!res.ok) {
      alert('Не удалось открыть файлы: ' + await bodyText(res));
      return;
    }
    panel.hidden = false;
    listDir('');
  });
  $('closeBtn').addEventListener('click', async () => {
    panel.hidden = true;
    listSeq++;
    try {
      await fetch('/fs/close', { method: 'POST' });
    } catch (e) {
      // The stream stays stopped; the next close tries again.
    }
    onFilesClosed();
  });
  $('upBtn').addEventListener('click', () => {
    if (fsParent && fsParent !== fsPath) listDir(fsParent);
  });
  $('uploadInput').addEventListener('change', (e) => {
    const f = e.target.files && e.target.files[0];
    e.target.value = '';
    if (f) upload(f);
  });
  const drop = $('dropZone');
  panel.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  panel.addEventListener('dragleave', (e) => {
    if (!panel.contains(e.relatedTarget)) drop.classList.remove('over');
  });
  panel.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    for (const f of e.dataTransfer.files) upload(f);
  });
  // A file dropped on the picture must not make the browser leave the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());

  // ---- Privacy ----
  const privacyBtn = $('privacyBtn');
  let privacy = false;
  privacyBtn.addEventListener('click', async () => {
    privacy = !privacy;
    const v = privacy ? '1' : '0';
    const body = new FormData();
    body.append('blank', v);
    body.append('block', v);
    privacyBtn.disabled = true;
    let ok = false;
    try {
      ok = (await fetch('/privacy', { method: 'POST', body })).ok;
    } catch (e) {
      ok = false;
    }
    privacyBtn.disabled = false;
    if (!ok) {
      privacy = !privacy;
      alert('Приватность недоступна');
    }
    privacyBtn.classList.toggle('on', privacy);
  });
}

// viewSettings adds the stream settings: a round button above the others
// and its panel with the picture (automatic scale, or 1:1, 1:2, 1:4), the
// smoothness (frames per second), the codec and, on a device with several
// monitors, the monitor shown; and the codec the device uses now. A change restarts the stream in place (the page reloads when
// the codec changes, or always when reload is set: the H.26x page); the
// choices are kept in this browser and asked for again in the next
// session. onScale(scale) lets the page show a 1:1 picture unscaled.
function viewSettings({ reload = false, onScale = () => {} } = {}) {
  const KEY = 'tavmir.view';
  const codecNames = { tiles: 'без потерь', tiles2: 'без потерь', h264: 'H.264', hevc: 'HEVC', h265: 'HEVC' };
  const style = document.createElement('style');
  style.textContent = [
    '#viewBtn { bottom: calc(134px + env(safe-area-inset-bottom)); }',
    '.vs-panel { position: fixed; right: 76px; bottom: calc(18px + env(safe-area-inset-bottom)); z-index: 7;',
    '  width: 260px; padding: 14px 16px; display: flex; flex-direction: column; gap: 10px;',
    '  background: var(--panel); border: 1px solid var(--border); border-radius: 12px;',
    '  box-shadow: 0 10px 30px rgba(0, 0, 0, .5); color: var(--text); font-size: 14px; }',
    '.vs-panel[hidden] { display: none; }',
    '.vs-panel h3 { margin: 0; font-size: 15px; font-weight: 600; }',
    '.vs-panel label { display: flex; flex-direction: column; gap: 4px; color: var(--muted); font-size: 12px; }',
    '.vs-panel select { font: inherit; font-size: 14px; color: var(--text); background: var(--bg);',
    '  border: 1px solid var(--border); border-radius: 8px; padding: 7px 8px; }',
    '.vs-panel select:focus { outline: none; border-color: var(--accent); }',
    '.vs-using { color: var(--muted); font-size: 12px; }',
    '.vs-using b { color: var(--text); font-weight: 600; }',
    '.vs-error { color: #ff7b72; font-size: 12px; }',
  ].join('\n');
  document.head.appendChild(style);

  const btn = document.createElement('button');
  btn.className = 'fab';
  btn.id = 'viewBtn';
  btn.title = 'Изображение: масштаб, плавность, кодек';
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  for (const [k, v] of [['fill', 'none'], ['stroke', 'currentColor'], ['stroke-width', '2'],
    ['stroke-linecap', 'round'], ['stroke-linejoin', 'round']]) svg.setAttribute(k, v);
  const sliders = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  sliders.setAttribute('d', 'M4 21v-7M4 10V3M12 21v-9M12 8V3M20 21v-5M20 12V3M1 14h6M9 8h6M17 16h6');
  svg.appendChild(sliders);
  btn.appendChild(svg);
  const panel = document.createElement('div');
  panel.className = 'vs-panel';
  panel.id = 'viewPanel';
  panel.hidden = true;
  const select = (label, id, options) => {
    const l = document.createElement('label');
    l.textContent = label;
    const s = document.createElement('select');
    s.id = id;
    for (const [value, text] of options) {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = text;
      s.appendChild(o);
    }
    l.appendChild(s);
    return [l, s];
  };
  const title = document.createElement('h3');
  title.textContent = 'Изображение';
  const [scaleL, scaleSel] = select('Масштаб', 'viewScale',
    [['0', 'Автоматически'], ['1', '1:1 (без уменьшения)'], ['2', '1:2'], ['4', '1:4']]);
  const [fpsL, fpsSel] = select('Плавность', 'viewFps',
    [['5', '5 кадров/с'], ['12', '12 кадров/с'], ['20', '20 кадров/с'], ['30', '30 кадров/с'], ['60', '60 кадров/с']]);
  const [codecL, codecSel] = select('Кодек', 'viewCodec',
    [['tiles', 'Без потерь'], ['h264', 'H.264'], ['hevc', 'HEVC (H.265)']]);
  const [monitorL, monitorSel] = select('Монитор', 'viewMonitor', []);
  monitorL.hidden = true;
  const using = document.createElement('div');
  using.className = 'vs-using';
  const error = document.createElement('div');
  error.className = 'vs-error';
  panel.append(title, monitorL, scaleL, fpsL, codecL, using, error);
  document.body.append(btn, panel);

  let now = null;  // the app's settings as last read
  function show(v) {
    now = v;
    // A rate the list does not have (set on the command line) is shown too.
    if (![...fpsSel.options].some((o) => o.value === String(v.fps))) {
      const o = document.createElement('option');
      o.value = String(v.fps);
      o.textContent = v.fps + ' кадров/с';
      fpsSel.appendChild(o);
    }
    const monitors = Array.isArray(v.monitors) ? v.monitors : [];
    monitorL.hidden = monitors.length < 2;
    monitorSel.replaceChildren(...monitors.map((m) => {
      const o = document.createElement('option');
      o.value = String(m.index);
      o.textContent = (m.index + 1) + ': ' + m.name + ' (' + m.width + '×' + m.height + ')';
      return o;
    }));
    monitorSel.value = String(v.monitor);
    scaleSel.value = String(v.scale);
    fpsSel.value = String(v.fps);
    codecSel.value = v.codec === 'auto' ? 'hevc' : v.codec;
    using.textContent = '';
    if (v.using) {
      using.append('Устройство передаёт: ');
      const b = document.createElement('b');
      b.textContent = (codecNames[v.using] || v.using) + ' (' + v.using + ')';
      using.append(b);
    }
    onScale(v.scale);
  }
  async function read() {
    try {
      const res = await fetch('/view', { cache: 'no-store' });
      if (res.ok) show(await res.json());
    } catch (e) {
      // The next opening of the panel asks again.
    }
  }
  async function apply(v, remember) {
    const body = new FormData();
    body.append('fps', String(v.fps));
    body.append('scale', String(v.scale));
    body.append('codec', v.codec);
    if (v.monitor !== undefined) body.append('monitor', String(v.monitor));
    error.textContent = '';
    for (const s of [scaleSel, fpsSel, codecSel, monitorSel]) s.disabled = true;
    let res = null;
    try {
      res = await fetch('/view', { method: 'POST', body });
    } catch (e) {
      res = null;
    }
    for (const s of [scaleSel, fpsSel, codecSel, monitorSel]) s.disabled = false;
    if (!res || !res.ok) {
      error.textContent = 'Не удалось изменить настройки изображения';
      if (now) show(now);
      return;
    }
    const before = now;
    const after = await res.json();
    if (remember) {
      try { localStorage.setItem(KEY, JSON.stringify({ fps: after.fps, scale: after.scale, codec: after.codec })); } catch (e) { /* private mode */ }
    }
    show(after);
    // The page's heading names the monitor: a new one reloads it too.
    if (reload || (before && (before.codec !== after.codec || before.monitor !== after.monitor))) location.reload();
  }
  const chosen = () => ({ fps: Number(fpsSel.value), scale: Number(scaleSel.value), codec: codecSel.value });
  for (const s of [scaleSel, fpsSel, codecSel]) s.addEventListener('change', () => apply(chosen(), true));
  // The monitor belongs to this device: it is not kept for the next one.
  monitorSel.addEventListener('change', () => apply({ ...chosen(), monitor: Number(monitorSel.value) }, false));

  btn.addEventListener('click', () => {
    panel.hidden = !panel.hidden;
    btn.classList.toggle('on', !panel.hidden);
    if (!panel.hidden) read();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !panel.hidden) {
      panel.hidden = true;
      btn.classList.remove('on');
    }
  });

  // The choices of an earlier session, asked for once when they differ.
  (async () => {
    await read();
    let saved = null;
    try { saved = JSON.parse(localStorage.getItem(KEY) || 'null'); } catch (e) { saved = null; }
    if (!saved || !now) return;
    const want = { fps: Number(saved.fps), scale: Number(saved.scale), codec: String(saved.codec) };
    if (!(want.fps >= 1 && want.fps <= 60) || ![0, 1, 2, 4].includes(want.scale) ||
        !['tiles', 'h264', 'hevc'].includes(want.codec)) return;
    if (want.fps === now.fps && want.scale === now.scale && want.codec === (now.codec === 'auto' ? 'hevc' : now.codec)) return;
    await apply(want, false);
  })();
}
