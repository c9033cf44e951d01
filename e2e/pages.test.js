// The embedded pages as the program serves them: what must hold before any
// browser sees them. The build assembles each page (the viewer pages include
// the shared viewer_controls.js) and keeps the result in TAVMIR_PAGES_DIR
// (ctest sets it; by hand the release build's folder is used).
// The viewer pages are positional templates ("%[1]s" device name, "%[2]d"
// monitor, "%%" a percent sign); the app and no-hardware pages are sent
// verbatim. Every page is self-contained and puts outside text in as text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const sourceDir = path.join(root, 'src', 'webui', 'pages');
const dir = process.env.TAVMIR_PAGES_DIR || path.join(root, 'build', 'release', 'src', 'webui', 'generated', 'pages');
const read = (name) => {
  const file = path.join(dir, name);
  assert.ok(fs.existsSync(file), `${file} is missing: build the tavmir_webui target first`);
  return fs.readFileSync(file, 'utf8');
};
const readSource = (name) => fs.readFileSync(path.join(sourceDir, name), 'utf8');
const pages = {
  'app.html': { template: false },
  'tile_viewer.html': { template: true },
  'h26x_viewer.html': { template: true },
  'no_hardware.html': { template: false },
};

// fill does what the app server does with a template.
function fill(text, name, monitor) {
  return text.replace(/%(%|\[1\]s|\[2\]d)/g, (m, g) => (g === '%' ? '%' : g === '[1]s' ? name : String(monitor)));
}

test('templates use only their two arguments and escaped percent signs', () => {
  for (const [name, { template }] of Object.entries(pages)) {
    const text = read(name);
    if (template) {
      // Read the sequences left to right, as the server's formatter does.
      const stray = [];
      for (let i = text.indexOf('%'); i >= 0; i = text.indexOf('%', i)) {
        const seq = ['%%', '%[1]s', '%[2]d'].find((s) => text.startsWith(s, i));
        if (!seq) stray.push(text.slice(Math.max(0, i - 30), i + 10));
        i += seq ? seq.length : 1;
      }
      assert.deepEqual(stray, [], `${name}: lone percent signs`);
      assert.ok(text.includes('<title>Tavmir — %[1]s</title>'), `${name}: title`);
      assert.ok(text.includes('%[2]d'), `${name}: monitor`);
      // The device name never lands inside a script, where escaping for HTML
      // does not protect.
      for (const m of text.matchAll(/<script\b[\s\S]*?<\/script>/g)) {
        assert.equal(m[0].includes('%[1]s'), false, `${name}: device name inside a script`);
      }
    } else {
      assert.equal(/%%|%\[1\]s|%\[2\]d/.test(text), false, `${name}: template sequence in a verbatim page`);
    }
  }
});

test('pages load nothing from outside and never parse data as markup', () => {
  for (const name of Object.keys(pages)) {
    const text = read(name);
    for (const m of text.matchAll(/\b(?:src|href|action)\s*=\s*"([^"]*)"/g)) {
      assert.match(m[1], /^(\/(?!\/)|#)/, `${name}: ${m[0]} is not a relative address`);
    }
    const absolute = [...text.matchAll(/\b(?:https?|wss?|ftp):\/\/[^\s'"]*/g)].map((m) => m[0])
      .filter((u) => u !== 'http://www.w3.org/2000/svg');
    assert.deepEqual(absolute, [], `${name}: absolute URLs`);
    assert.equal(/@import|url\(/.test(text), false, `${name}: style loads a resource`);
    assert.equal(/\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write|eval)\b|new Function/.test(text), false,
      `${name}: markup or code built from strings`);
    for (const m of text.matchAll(/fetch\(\s*(['"`])([^'"`]*)/g)) {
      assert.match(m[2], /^\/[a-z]/, `${name}: fetch of ${m[2]}`);
    }
  }
});

test('pages carry their texts', () => {
  const texts = {
    'app.html': [
      '<html lang="ru">', '<title>Tavmir — удалённый доступ</title>', '<link rel="icon" href="/favicon.png">',
      'Удалённый доступ нового поколения', 'Подключение', 'Устройства', 'Избранное', 'История', 'Файлы', 'Чат',
      'Настройки', 'Устройство', 'Ваш ID', '— — —', 'title="Копировать"', '⧉ Копировать', 'Код подключения',
      '——', 'title="Обновить"', '⟳ Обновить код', 'ID партнёра', 'placeholder="Введите ID партнёра"',
      'inputmode="numeric"', 'placeholder="Код подключения (или пароль)"', 'Подключиться', 'Передача файлов',
      'Перетащите файлы сюда', 'или выберите вручную', 'Недавние подключения', 'Показать все',
      'Пока пусто. Сохраните устройство во вкладке «Устройства».', "'Пусто'", 'placeholder="ID устройства"',
      'placeholder="имя"', 'Сохранить', 'Удалить',
      'Откройте файловый менеджер во время активного сеанса, чтобы просматривать и передавать файлы устройства.',
      'Чат сеанса', 'Отправляйте сообщения на устройство прямо во время подключения.', 'Отпечаток этого устройства',
      'Режим доступа', 'по паролю (без подтверждения)', 'по одноразовому коду', 'Готов к подключению',
      'Подключение…', 'Клиент', "'Введите ID партнёра'", "'Ошибка подключения: '", 'Запрос на подключение · ',
      'Разрешить', 'Отклонить', 'Подключено · ', 'управление', 'буфер', 'файлы', 'звук', 'только просмотр',
      'Оборвать', '/hoststatus', '/devices/fav', '/devices/remove', '/connect', '/state', '/sessions/decide',
      '/sessions/kill',
    ],
    'tile_viewer.html': [
      '<html lang="en">', '<link rel="icon" href="/favicon.png">', '· монитор %[2]d · Tavmir</span>',
      "'/stream'", "'/tiles'", "DecompressionStream('deflate-raw')", 'Кликните по экрану, затем управляйте мышью и клавиатурой.',
      'placeholder="Сообщение на устройство… (Enter)"', '/message', '/cursor',
    ],
    'h26x_viewer.html': [
      '<html lang="ru">', '· монитор %[2]d · Tavmir (аппаратное видео)</span>', "'/h26x'", "'X-Codec'",
      'Аппаратный H.264/H.265 декодируется браузером (WebCodecs). Управление мышью и клавиатурой активно после клика по экрану.',
      "'Поток недоступен'", 'optimizeForLatency: true',
    ],
    'no_hardware.html': [
      'На устройстве нет аппаратного кодека. Перезапустите просмотрщик без <code>--codec</code> (тайловый режим).',
    ],
  };
  const viewerTexts = [
    'placeholder="⌨ печатать на устройство…"', 'title="Файлы"', 'title="Вверх"', 'Загрузить', 'title="Закрыть"',
    'Перетащите файлы сюда для загрузки на устройство', "'Загрузка…'", "'Пусто'", "'скачать'", "'Загрузка '",
    "'Не удалось открыть файлы: '", "'Ошибка загрузки: '", "'Приватность недоступна'",
    'title="Приватность: чёрный экран на устройстве + блок его мыши/клавиатуры"', "'/fs/open'", "'/fs/close'",
    "'/fs/list?path='", "'/fs/get?path='", "'/fs/put?path='", "'/privacy'", "'/input'",
  ];
  texts['tile_viewer.html'].push(...viewerTexts);
  texts['h26x_viewer.html'].push(...viewerTexts);
  for (const [name, want] of Object.entries(texts)) {
    const text = read(name);
    const missing = want.filter((t) => !text.includes(t));
    assert.deepEqual(missing, [], `${name}: missing texts`);
  }
  assert.equal(read('h26x_viewer.html').includes('rel="icon"'), false, 'the H.26x page has no icon link');
  assert.equal(/<html[^>]*lang=/.test(read('no_hardware.html')), false, 'the no-hardware page has no language');
});

test('the viewer pages are served with the shared controls inlined, once each', () => {
  const shared = readSource('viewer_controls.js');
  assert.equal(/%|<\/script/i.test(shared), false, 'viewer_controls.js: a percent sign or a closing script tag');
  for (const name of ['tile_viewer.html', 'h26x_viewer.html']) {
    const served = read(name);
    const source = readSource(name);
    assert.equal(source.match(/^[ \t]*\/\/#include viewer_controls\.js$/gm)?.length, 1, `${name}: include line`);
    assert.equal(served.includes('//#include'), false, `${name}: include line left in the served page`);
    assert.equal(served.split(shared.trimEnd()).length, 2, `${name}: the shared script, inlined once`);
    assert.equal(served.match(/function viewerControls\(/g).length, 1);
    // Everything else is the page's own source.
    assert.equal(served.replace(shared.trimEnd(), '//#include viewer_controls.js'), source.replace(/^[ \t]*(\/\/#include)/m, '$1'));
  }
  // The pages without includes are served as written.
  for (const name of ['app.html', 'no_hardware.html']) assert.equal(read(name), readSource(name));
});

test('a filled viewer page keeps the device name out of markup', () => {
  const escaped = '&lt;img src=x onerror=alert(1)&gt; &amp; &#34;q&#34; &#39;s&#39;';
  for (const name of ['tile_viewer.html', 'h26x_viewer.html']) {
    const page = fill(read(name), escaped, 3);
    assert.ok(page.includes(`<title>Tavmir — ${escaped}</title>`));
    assert.ok(page.includes('· монитор 3 · Tavmir'));
    assert.equal(page.includes('<img src=x'), false);
    assert.equal(/%[[\]]|%%/.test(page), false, `${name}: a template sequence left after filling`);
  }
});
