// First start in an empty directory: the wizard page is filled in headless
// Chromium, the server prepares SQLite and writes its files, and the page
// moves on to the configured server once that answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';
import { constants, publicEncrypt } from 'node:crypto';
import { chromium } from 'playwright-core';

const root = resolve(import.meta.dirname, '../../..');
const binary = process.env.DORVEX_BINARY || join(root, 'build', 'dorvex');

function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

function waitForLine(child, pattern, timeoutMs) {
  return new Promise((ok, fail) => {
    let seen = '';
    const timer = setTimeout(() => fail(new Error(`no line matching ${pattern} in:\n${seen}`)), timeoutMs);
    child.stdout.on('data', (chunk) => {
      seen += chunk.toString('utf8');
      const m = seen.match(pattern);
      if (m) {
        clearTimeout(timer);
        ok(m);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`server exited with ${code} before ${pattern}:\n${seen}`));
    });
  });
}

// The sign-in's test seam: every captcha accepts this answer.
const CAPTCHA = 'AbCd';

// What the sign-in page does: a captcha, a one-time key, both credentials
// encrypted with RSA-OAEP (SHA-256).
async function signIn(port, username, password) {
  const api = `http://127.0.0.1:${port}/v1`;
  const captcha = await (await fetch(`${api}/captcha`)).json();
  assert.equal(captcha.code, '1', JSON.stringify(captcha));
  const key = await (await fetch(`${api}/public-key`, { method: 'POST' })).json();
  assert.equal(key.code, '1', JSON.stringify(key));
  const seal = (text) => publicEncrypt(
    { key: Buffer.from(key.data.publicKey, 'base64'), format: 'der', type: 'spki',
      padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' },
    Buffer.from(text, 'utf8')).toString('base64');
  const res = await fetch(`${api}/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ uuid: key.data.uuid, username: seal(username), password: seal(password),
                           captchaToken: captcha.data.token, captchaCode: CAPTCHA }),
  });
  return res.json();
}

async function firstRun(t, { samePort }) {
  const dir = mkdtempSync(join(tmpdir(), 'dorvex-wizard-e2e-'));
  const userData = mkdtempSync(join(tmpdir(), 'dorvex-wizard-chromium-'));
  const child = spawn(binary, [], {
    cwd: dir,
    env: { ...process.env, DORVEX_NO_BROWSER: '1', DORVEX_SETUP_PORT: '0', DORVEX_TEST_CAPTCHA_ANSWER: CAPTCHA },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let context;
  t.after(async () => {
    if (context) await context.close();
    if (child.exitCode === null) {
      const stopping = Date.now();
      child.on('exit', (code) => console.log(`# server exited with ${code} after ${Date.now() - stopping} ms`));
      child.kill('SIGTERM');
      await new Promise((ok) => {
        const timer = setTimeout(() => { child.kill('SIGKILL'); ok(); }, 10000);
        child.on('exit', () => { clearTimeout(timer); ok(); });
      });
    }
    rmSync(dir, { recursive: true, force: true });
    rmSync(userData, { recursive: true, force: true });
  });

  const [, wizardUrl] = await waitForLine(child, /首次运行，请在浏览器中完成初始化：(\S+)\n/, 30000);
  assert.match(wizardUrl, /^http:\/\/localhost:\d+\/\?token=[A-Za-z0-9_-]{43}$/);
  // On the wizard's own port the page notices the change of content; on
  // another port, the first answer.
  const mainPort = samePort ? Number(new URL(wizardUrl).port) : await freePort();

  context = await chromium.launchPersistentContext(userData, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await context.newPage();
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });

  // Without the token the reason comes first and no form is offered.
  await page.goto(wizardUrl.replace(/\?token=.*/, ''));
  await page.waitForSelector('#load-error:not(.hidden)');
  assert.equal(await page.isVisible('#setup-form'), false);

  await page.goto(wizardUrl);
  assert.equal(await page.title(), 'DORVEX 初始化向导');
  await page.waitForFunction(() => document.getElementById('config-path').textContent !== '加载中...');
  assert.equal(await page.textContent('#config-path'), join(dir, 'config.yaml'));
  assert.equal(await page.inputValue('#port'), '9527');
  assert.equal(await page.isDisabled('#submit-btn'), true);
  assert.equal(await page.textContent('#submit-btn'), '请先同意协议');

  // Per-type defaults overwrite what was typed.
  await page.selectOption('#dbType', 'mysql');
  await page.fill('#databasePort', '1234');
  await page.selectOption('#dbType', 'postgresql');
  await page.selectOption('#dbType', 'mysql');
  assert.equal(await page.inputValue('#databasePort'), '3306');
  assert.equal(await page.inputValue('#username'), 'root');
  assert.equal(await page.inputValue('#dbConfig'), 'charset=utf8mb4&parseTime=True&loc=Local');
  assert.match(await page.textContent('#preview'), /password: ""/);
  await page.fill('#password', 'x');
  assert.match(await page.textContent('#preview'), /password: "\*\*\*\*\*\*"/);
  await page.selectOption('#dbType', 'sqlite');
  assert.equal(await page.isVisible('#host'), false);

  // On a phone the page does not scroll sideways, and the agreement comes before the submit button.
  await page.setViewportSize({ width: 390, height: 844 });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
  assert.equal(await page.evaluate(() => Boolean(document.getElementById('agree').compareDocumentPosition(document.getElementById('submit-btn')) & Node.DOCUMENT_POSITION_FOLLOWING)), true);
  assert.ok((await page.locator('#agree').boundingBox()).y < (await page.locator('#submit-btn').boundingBox()).y);
  await page.screenshot({ path: join(root, 'test-output', 'web-e2e', `wizard-390${samePort ? '-same-port' : ''}.png`), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });

  // A port the server refuses shows why; the message goes once the port is mended.
  await page.fill('#port', '70000');
  await page.check('#agree');
  await page.fill('#adminPassword', 'abcdef1');
  await page.click('#submit-btn');
  await page.waitForFunction(() => document.getElementById('status').textContent === '服务端口必须在 1 到 65535 之间');
  await page.fill('#port', String(mainPort));
  assert.equal(await page.isVisible('#status'), false);
  await page.uncheck('#agree');
  await page.fill('#adminPassword', '');
  posts.length = 0; // the refused submission above; the password checks below send nothing

  assert.match(await page.textContent('#preview'), new RegExp(`port: ${mainPort}`));
  await page.check('#agree');
  assert.equal(await page.textContent('#submit-btn'), '开始初始化');
  assert.equal(await page.textContent('#agree-hint'), '协议已确认，可以开始初始化。');

  // The password rule is checked in the page, without a request; the refusal marks the field,
  // is read under it and takes the focus there.
  const passwordRefusal = () =>
    page.evaluate(() => {
      const input = document.getElementById('adminPassword');
      const message = document.getElementById(input.getAttribute('aria-describedby') || 'none');
      return { invalid: input.getAttribute('aria-invalid'), message: message?.textContent, focused: document.activeElement === input };
    });
  await page.fill('#adminPassword', 'abcdef');
  await page.click('#submit-btn');
  assert.deepEqual(await passwordRefusal(), { invalid: 'true', message: '登录密码必须包含字母、数字、特殊字符中的至少两种', focused: true });
  assert.equal(await page.isVisible('#status'), false);
  await page.fill('#adminPassword', 'abc');
  assert.equal((await passwordRefusal()).invalid, null, 'the mark goes with the next input');
  await page.click('#submit-btn');
  assert.deepEqual(await passwordRefusal(), { invalid: 'true', message: '登录密码至少需要 6 位', focused: true });
  assert.deepEqual(posts, []);

  await page.fill('#adminUsername', 'root');
  await page.fill('#adminPassword', 'abcdef1');
  const answer = page.waitForResponse((r) => r.url().includes('/api/init/config'));
  await page.click('#submit-btn');
  const body = await (await answer).json();
  assert.equal(body.code, '1', JSON.stringify(body));
  assert.equal(body.data.redirectPath, `http://localhost:${mainPort}/`);
  const status = await page.textContent('#status');
  assert.match(status, /初始化成功/);
  assert.match(status, /管理员账号：root/);

  // The page probes the new address and moves there once it answers.
  const started = Date.now();
  await page.waitForURL((u) => u.port === String(mainPort) && !u.searchParams.has('token'), { timeout: 60000 });
  await page.waitForLoadState();
  assert.equal(await page.locator('#setup-form').count(), 0);
  t.diagnostic(`moved to the configured server after ${Date.now() - started} ms`);

  const config = join(dir, 'config.yaml');
  assert.equal(statSync(config).mode & 0o777, 0o600);
  assert.equal(statSync(join(dir, 'logger.json')).mode & 0o777, 0o644);
  assert.match(readFileSync(config, 'utf8'), new RegExp(`\\n  port: ${mainPort}\\n`));
  assert.ok(existsSync(join(dir, 'dorvex.db')));

  // The same process now serves the main API, and the new administrator signs in.
  const good = await signIn(mainPort, 'root', 'abcdef1');
  assert.equal(good.code, '1', JSON.stringify(good));
  assert.equal(good.data.user.username, 'root');
  assert.ok(good.data.token);
  const bad = await signIn(mainPort, 'root', 'abcdef2');
  assert.equal(bad.code, '0', JSON.stringify(bad));
}

test('the wizard hands over to a server on another port', { timeout: 180000 }, (t) => firstRun(t, { samePort: false }));
test('the wizard hands over to a server on its own port', { timeout: 180000 }, (t) => firstRun(t, { samePort: true }));
