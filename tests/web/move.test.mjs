/* move.test.mjs -- the page follows the web server when a settings post moves it, against the real
 * daemon with the scripted fake transcoder: a new port, HTTPS with a certificate that the test
 * makes with openssl (its browser context takes certificates it does not know), and a new port
 * that another program holds, where the server stays and so does the page. */
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import * as h from './support/harness.mjs';

const s = h.suite();

const MOVES = /^The web server moves to (\S+)$/;

async function openSettings(page)
{
    await page.click('#btn_global_config');
    await page.waitForSelector('#div_global_config', {state: 'visible', timeout: h.WAIT_MS});
}

/* The banner's lines as the page shows them, with the address of the move line's link. */
function banner(page)
{
    return page.evaluate(() => {
        const box = document.getElementById('div_insecure');
        const link = document.querySelector('#para_server_move a');
        return {lines: box.classList.contains('hidden') ? [] : Array.from(box.querySelectorAll('p')).map((p) => p.textContent),
                link: link ? link.getAttribute('href') : null};
    });
}

/* Records every text the banner shows while the page is loaded (a new document starts afresh). */
async function watchBanner(page)
{
    await page.evaluate(() => {
        window.__banner = [];
        new MutationObserver(() => window.__banner.push(document.getElementById('div_insecure').textContent))
            .observe(document.getElementById('div_insecure'), {childList: true, subtree: true, characterData: true});
    });
}

/* The configuration with a channel that the test starts through curl, so that the moved page has a
 * running channel to show. */
const CONFIG = h.configuration({channels: [h.channel({url: '/media/one.mp4', memo: 'one'})]});

test('a new port: the page says where the server moves, opens it, and shows the states there', async () => {
    await h.withDaemon(CONFIG, async () => {
        const {context, page, log} = await h.newPage(s.browser);
        await h.openManager(page);
        await watchBanner(page);
        await openSettings(page);
        await page.fill('#edt_http_port', '8899');
        const reply = page.waitForResponse((r) => r.request().method() === 'POST');
        await page.click('#btn_global_config_ok');
        assert.equal((await reply).status(), 200);
        const tmReply = Date.now();
        await h.waitUntil(async () => (await banner(page)).link !== null, 'the move line');
        const shown = await banner(page);
        assert.equal(shown.link, 'http://127.0.0.1:8899/');
        assert.deepEqual(shown.lines.filter((l) => MOVES.test(l)), ['The web server moves to http://127.0.0.1:8899/']);
        await h.screenshot(page, 'move-port-line');
        const seen = await page.evaluate(() => window.__banner);

        await page.waitForURL('http://127.0.0.1:8899/', {timeout: h.WAIT_MS});
        assert.ok(Date.now() - tmReply >= 1000, `opened ${Date.now() - tmReply} ms after the reply`);
        /* The address it left never made the no-reply line. */
        assert.deepEqual(seen.filter((t) => /No reply/.test(t)), []);
        await page.waitForFunction(() => document.querySelectorAll('#tbl_cpu td').length > 0, null, {timeout: h.WAIT_MS});
        const curl = await fetch('http://127.0.0.1:8899/channel1?start', {headers: h.PAGE_HEADER});
        assert.equal(curl.status, 200);
        await h.waitCell(page, 1, 3, h.RUNNING_TEXT);
        assert.equal(await h.cellText(page, 1, 2), 'one');
        assert.equal((await banner(page)).link, null);
        await h.screenshot(page, 'move-port-after');
        assert.ok(log.requests.filter((u) => u === 'http://127.0.0.1:8899/status').length >= 1);
        assert.deepEqual(log.dialogs, []);
        await fetch('http://127.0.0.1:8899/channel1?stop', {headers: h.PAGE_HEADER});
        await context.close();
    });
});

test('HTTPS: the page opens the https address and goes on there', async () => {
    await h.withDaemon(CONFIG, async (daemon) => {
        const cert = daemon.file('cert.pem');
        const key = daemon.file('key.pem');
        execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                                 '-days', '2', '-subj', '/CN=127.0.0.1'], {stdio: 'pipe'});
        const {context, page, log} = await h.newPage(s.browser, {ignoreHTTPSErrors: true});
        await h.openManager(page);
        await openSettings(page);
        await page.check('#chk_ssl');
        await page.fill('#edt_ssl_cert', cert);
        await page.fill('#edt_ssl_key', key);
        const reply = page.waitForResponse((r) => r.request().method() === 'POST');
        await page.click('#btn_global_config_ok');
        assert.equal((await reply).status(), 200);
        const tmReply = Date.now();
        await h.waitUntil(async () => (await banner(page)).link !== null, 'the move line');
        /* The server this page came from runs plain HTTP, as it should until it moves: no warning
         * that HTTPS is not active. */
        const shown = await banner(page);
        assert.equal(shown.link, 'https://127.0.0.1:8888/');
        assert.deepEqual(shown.lines.map((l) => l.replace(/^CAUTION .*/, 'CAUTION')),
                         ['CAUTION', 'The web server moves to https://127.0.0.1:8888/']);
        await h.screenshot(page, 'move-https-line');

        await page.waitForURL('https://127.0.0.1:8888/', {timeout: h.WAIT_MS});
        assert.ok(Date.now() - tmReply >= 1000, `opened ${Date.now() - tmReply} ms after the reply`);
        await page.waitForFunction(() => document.querySelectorAll('#tbl_cpu td').length > 0 && jsonRuntime !== null,
                                   null, {timeout: h.WAIT_MS});
        assert.equal(await page.evaluate(() => jsonRuntime.https), true);
        await page.evaluate(() => fetch('/channel1?start', {headers: {'X-Requested-With': 'XMLHttpRequest'}}));
        await h.waitCell(page, 1, 3, h.RUNNING_TEXT);
        /* Only the caution line: HTTPS runs, nothing moves. */
        const after = await banner(page);
        assert.equal(after.lines.length, 1);
        assert.match(after.lines[0], /^CAUTION/);
        await h.screenshot(page, 'move-https-after');
        assert.ok(log.requests.some((u) => u === 'https://127.0.0.1:8888/status'));
        await page.evaluate(() => fetch('/channel1?stop', {headers: {'X-Requested-With': 'XMLHttpRequest'}}));
        assert.deepEqual(log.dialogs, []);
        await context.close();
    });
});

test('a port another program holds: the server stays, and so does the page', async () => {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(8899, '0.0.0.0', resolve));
    try {
        await h.withDaemon(CONFIG, async () => {
            const {context, page, log} = await h.newPage(s.browser);
            await h.openManager(page);
            await openSettings(page);
            await page.fill('#edt_http_port', '8899');
            await page.click('#btn_global_config_ok');
            await h.waitUntil(async () => (await banner(page)).link !== null, 'the move line');
            await h.screenshot(page, 'move-taken-line');
            /* The daemon kept its port and saved it: the page drops the line and shows that. */
            await h.waitUntil(async () => (await banner(page)).link === null, 'the move line gone');
            await page.waitForFunction(() => jsonConfig.global.httpPort === 8888, null, {timeout: h.WAIT_MS});
            assert.equal(page.url(), h.BASE + '/');
            await openSettings(page);
            assert.equal(await page.inputValue('#edt_http_port'), '8888');
            await page.click('#btn_global_config_cancel');
            await h.waitCell(page, 1, 3, /^IDLE$/);
            assert.equal((await banner(page)).lines.filter((l) => /No reply/.test(l)).length, 0);
            await h.screenshot(page, 'move-taken-stays');
            assert.deepEqual(log.requests.filter((u) => u.includes(':8899')), []);
            assert.deepEqual(log.dialogs, []);
            await context.close();
        });
    } finally {
        holder.close();
    }
});
