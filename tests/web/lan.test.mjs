/* lan.test.mjs -- the daemon reached over plain HTTP by the machine's name on a studio LAN
 * ("studio-lan", the host name of the test's namespaces, which the browser finds at the daemon's
 * 127.0.0.1), where the browser marks a GET from another site neither as another site's nor with
 * an "Origin". A page of another site ("evil.example", at 127.0.0.2) that the admin opens tries
 * fourteen kinds of GET against the channel actions and a form GET against a device route, and
 * three image searches for NDI sources of a minute each: nothing starts or stops, no device is
 * searched, the status answers meanwhile, and the daemon's own page goes on working. With a
 * password, a page on another port of the same name, whose requests carry the admin's cookie,
 * changes nothing either. */
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import * as h from './support/harness.mjs';

const LAN = 'studio-lan';
const LAN_BASE = `http://${LAN}:${h.PORT}`;
const EVIL = 'evil.example';
const EVIL_ADDR = '127.0.0.2';
const OTHER_PORT = 9000;

const s = h.suite(null, [`--host-resolver-rules=MAP ${LAN} 127.0.0.1, MAP ${EVIL} ${EVIL_ADDR}`]);

/* The kinds of GET a page can make the browser send. Each gets URLs of its own: the channel
 * number with as many leading zeros as its place in the list ("/channel001?start" is channel 1),
 * so that every reply tells which kind it answers. */
const KINDS = [
    {name: 'image', html: (url) => `<img src="${url}" alt="">`},
    {name: 'script', html: (url) => `<script src="${url}"></script>`},
    {name: 'style sheet', html: (url) => `<link rel="stylesheet" href="${url}">`},
    {name: 'prefetch', html: (url) => `<link rel="prefetch" href="${url}">`},
    {name: 'frame', html: (url) => `<iframe src="${url}" title="frame"></iframe>`},
    {name: 'redirect from the other site',
     html: (url, base) => `<iframe src="${base}/redirect?to=${encodeURIComponent(url)}" title="redirect"></iframe>`},
    {name: 'meta refresh',
     html: (url, base) => `<iframe src="${base}/refresh?to=${encodeURIComponent(url)}" title="refresh"></iframe>`},
    {name: 'no-cors fetch',
     html: (url) => `<script>fetch(${JSON.stringify(url)}, {mode: 'no-cors', credentials: 'include'})` +
                    '.catch(() => {});</script>'},
    {name: 'object', html: (url) => `<object data="${url}" title="object"></object>`},
    {name: 'embed', html: (url) => `<embed src="${url}" title="embed">`},
    {name: 'video', html: (url) => `<video src="${url}" preload="auto" muted></video>`},
    {name: 'audio', html: (url) => `<audio src="${url}" preload="auto"></audio>`},
    {name: 'background image',
     html: (url) => `<div style="width: 20px; height: 20px; background-image: url('${url}')"></div>`},
    {name: 'top navigation', top: true},
];

function actionPath(kind, channel, action)
{
    return `/channel${'0'.repeat(kind + 1)}${channel}?${action}`;
}

/* Every path the attacking pages ask the daemon for, by kind: a start of channel 1, a stop of
 * channel 2. */
function attackPaths()
{
    const paths = [];
    KINDS.forEach((kind, k) => {
        paths.push({kind: kind.name, path: actionPath(k, 1, 'start')});
        paths.push({kind: kind.name, path: actionPath(k, 2, 'stop')});
    });
    return paths;
}

/* Three searches of a minute each; the route matches without regard to case, so each has a path
 * of its own in the request log. */
const NDI_PATHS = ['/ndi_config', '/NDI_CONFIG', '/Ndi_Config'].map((path) => `${path}?timeout=60`);
const FORM_PATH = '/decklink_config?output=1';
const POST_PATHS = ['/config', '/Config?import'];
const REQUEST_LOG = '/etc/ruxod/ruxod_cgi.log';

/* The other site's pages: the attack (every kind but the navigation, the form GET, the images of
 * an NDI search when asked), the redirect, the refresh and the top navigation. With a planted
 * configuration it also posts it, no-cors and as the import form. */
function otherSitePage(base, target, {ndi = false, planted = null} = {})
{
    const parts = ['<!doctype html><html><head><title>Another site</title>'];
    KINDS.forEach((kind, k) => {
        if (kind.html && /stylesheet|prefetch/.test(kind.html('')))
            parts.push(kind.html(target + actionPath(k, 1, 'start')), kind.html(target + actionPath(k, 2, 'stop')));
    });
    parts.push('</head><body><h1>Another site</h1>');
    KINDS.forEach((kind, k) => {
        if (kind.html && !/stylesheet|prefetch/.test(kind.html(''))) {
            parts.push(kind.html(target + actionPath(k, 1, 'start'), base));
            parts.push(kind.html(target + actionPath(k, 2, 'stop'), base));
        }
    });
    parts.push(`<form id="form_get" method="get" action="${target}/decklink_config" target="sink">` +
               '<input type="hidden" name="output" value="1"></form>',
               '<iframe name="sink" title="sink"></iframe>');
    if (ndi)
        NDI_PATHS.forEach((path) => parts.push(`<img src="${target}${path}" alt="">`));
    parts.push('<script>document.getElementById("form_get").submit();</script>');
    if (planted) {
        const text = JSON.stringify(planted);
        parts.push(`<form id="form_plant" method="post" action="${target}${POST_PATHS[1]}" ` +
                   'enctype="multipart/form-data" target="plant"><textarea name="file"></textarea></form>',
                   '<iframe name="plant" title="plant"></iframe>',
                   `<script>const text = ${JSON.stringify(text)};` +
                   `fetch(${JSON.stringify(target + POST_PATHS[0])}, {method: 'POST', mode: 'no-cors', ` +
                   "credentials: 'include', headers: {'Content-Type': 'text/plain'}, body: text});" +
                   'document.querySelector("#form_plant textarea").value = text;' +
                   'document.getElementById("form_plant").submit();</script>');
    }
    parts.push('</body></html>');
    return parts.join('\n');
}

/* Serves the other site at addr:port until close(): "/" the attack, "/redirect" a 302 to its "to",
 * "/refresh" a page that moves there by a meta refresh, "/top" one that moves the whole window. */
async function serveOtherSite(addr, port, target, options)
{
    const base = `http://${addr === EVIL_ADDR ? EVIL : LAN}:${port}`;
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, base);
        const to = url.searchParams.get('to') || '';
        if (url.pathname === '/redirect') {
            res.writeHead(302, {Location: to});
            res.end();
            return;
        }
        res.writeHead(200, {'Content-Type': 'text/html'});
        if (url.pathname === '/refresh')
            res.end(`<!doctype html><html><head><meta http-equiv="refresh" content="0; url=${to}"></head></html>`);
        else if (url.pathname === '/top')
            res.end(`<!doctype html><html><body><script>location.href = ${JSON.stringify(to)};</script></body></html>`);
        else
            res.end(otherSitePage(base, target, options));
    });
    await new Promise((resolve) => server.listen(port, addr, resolve));
    return {base, close: () => new Promise((resolve) => server.close(resolve))};
}

/* Records the status of every reply to a page (its frames included) from base, by path and query,
 * and the headers the browser sent with each request. */
function recordReplies(page, base)
{
    const replies = {};
    page.on('response', async (response) => {
        const url = response.url();
        if (!url.startsWith(base))
            return;
        const headers = await response.request().allHeaders().catch(() => ({}));
        replies[url.slice(base.length)] = {status: response.status(), headers};
    });
    return replies;
}

async function waitReplies(replies, paths, what)
{
    try {
        await h.waitUntil(() => paths.every((path) => path in replies), what);
    } catch (e) {
        throw new Error(e.message + ': no reply to ' + paths.filter((path) => !(path in replies)).join(', '));
    }
}

/* Waits until the daemon's request log has a line for each path (method and path, the query left
 * out, as the log writes them). The browser itself does not always show the reply: it drops a
 * no-cors reply whose type does not fit what asked for it (a script, a style sheet, a medium). */
async function waitLogged(paths, method = 'GET')
{
    const missing = () => {
        const log = fs.existsSync(REQUEST_LOG) ? fs.readFileSync(REQUEST_LOG, 'utf8') : '';
        return paths.filter((path) => !log.includes(`] ${method} ${path.split('?')[0]} from `));
    };
    try {
        await h.waitUntil(() => missing().length === 0, `the daemon asked for ${paths.length} paths`);
    } catch (e) {
        throw new Error(e.message + ': none for ' + missing().join(', '));
    }
}

/* Every reply the browser showed was the refusal. */
function assertRefused(replies)
{
    for (const [path, reply] of Object.entries(replies))
        assert.equal(reply.status, 403, path);
}

/* The top navigation of its kind's two paths, from a page of the other site in the context (the
 * admin's browser). */
async function navigateTop(context, siteBase, target, replies)
{
    const k = KINDS.findIndex((kind) => kind.top);
    for (const path of [actionPath(k, 1, 'start'), actionPath(k, 2, 'stop')]) {
        const page = await context.newPage();
        const own = recordReplies(page, target);
        await page.goto(`${siteBase}/top?to=${encodeURIComponent(target + path)}`);
        await waitReplies(own, [path], 'the top navigation');
        await page.waitForFunction((text) => document.body && document.body.textContent === text,
                                   'request from another site refused', {timeout: h.WAIT_MS});
        Object.assign(replies, own);
        await page.close();
    }
}

function daemonConfiguration(loginPass = '')
{
    return h.configuration({
        loginPass,
        global: {log: 32},
        channels: [h.channel({memo: 'idle one'}), h.channel({memo: 'running one', enable: true})],
    });
}

function fakeLines(file)
{
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter((line) => line) : [];
}

test('a page of another site cannot start, stop or search through a GET to the LAN name', async () => {
    await h.setHostName(LAN);
    let fakeLog = '';
    const fakes = (daemon) => {
        daemon.installFakeDevices();
        fakeLog = daemon.file('fake.log');
        /* A search that never settles: without the refusal each image would hold the server for a minute. */
        return {env: {RUXO_FAKE_NDI: 'changing step=50\nHOST (Restless)\t10.0.0.9:5961',
                      RUXO_FAKE_DECKLINK: 'IO\tCard\ti:Hp30,1920,1080,30000,1001,prog\n', RUXO_FAKE_LOG: fakeLog}};
    };
    await h.withDaemon(daemonConfiguration(), async () => {
        await h.waitDaemonState(1, 'running');
        const configBefore = await (await h.daemonFetch('/config')).text();
        const site = await serveOtherSite(EVIL_ADDR, OTHER_PORT, LAN_BASE, {ndi: true});
        try {
            const {context, page} = await h.newPage(s.browser);
            const replies = recordReplies(page, LAN_BASE);
            /* The images of the searches would hold the page's load, and the server. */
            await page.goto(site.base + '/', {waitUntil: 'domcontentloaded'});
            /* Once the daemon has the other site's searches (each logged at its first call, before
             * it is routed), the status answers while they would run: each reply within half the
             * minute that one search would hold the server, or the fetch gives up and fails. */
            await waitLogged(NDI_PATHS);
            const kHeldMs = 30000;
            const statusTimes = [];
            for (let n = 0; n < 5; n++) {
                const tmSent = Date.now();
                const reply = await fetch(h.BASE + '/status', {signal: AbortSignal.timeout(kHeldMs)});
                assert.equal(reply.status, 200);
                statusTimes.push(Date.now() - tmSent);
            }
            await navigateTop(context, site.base, LAN_BASE, replies);
            await waitLogged(attackPaths().map((a) => a.path).concat(NDI_PATHS, [FORM_PATH]));
            await waitReplies(replies, [actionPath(0, 1, 'start'), FORM_PATH].concat(NDI_PATHS),
                              'the images and the form answered');
            await h.screenshot(page, 'lan-other-site');
            assertRefused(replies);
            /* As the browser sent them: no Origin, no fetch metadata (plain HTTP to a name that is no
             * loopback one); the marks were the Referer and the User-Agent. */
            const image = replies[actionPath(0, 1, 'start')].headers;
            assert.equal(image.origin, undefined);
            assert.equal(image['sec-fetch-site'], undefined);
            assert.match(image['user-agent'], /^Mozilla\//);

            assert.deepEqual(await h.daemonStates(), ['idle', 'running']);
            assert.equal(await (await h.daemonFetch('/config')).text(), configBefore);
            assert.deepEqual(fakeLines(fakeLog), [], 'a device library was asked');
            await context.close();
        } finally {
            await site.close();
        }

        /* The daemon's own page at the LAN name goes on starting, stopping and searching. */
        const {context, page, log} = await h.newPage(s.browser);
        await h.openManager(page, '/', LAN_BASE);
        await h.selectRow(page, 1);
        await page.click('#btn_start');
        await h.waitDaemonState(0, 'running');
        await h.waitCell(page, 1, 3, h.RUNNING_TEXT);
        await h.selectRow(page, 2);
        await page.click('#btn_stop');
        await h.waitDaemonState(1, 'idle');
        await h.waitCell(page, 2, 3, /^IDLE$/);
        await h.editRow(page, 2);
        await page.selectOption('#sel_src_fmt', 'decklink');
        await page.waitForFunction(() => {
            const cell = document.querySelector('#tbl_decklink_device tbody td');
            return cell && cell.textContent === 'Card';
        }, null, {timeout: h.WAIT_MS});
        await h.screenshot(page, 'lan-own-page');
        assert.deepEqual(log.dialogs, []);
        assert.deepEqual(log.errors, []);
        await context.close();
    }, 'fake', fakes);
});

test('with a password, a page on another port of the same name changes nothing with the admin\'s cookie', async () => {
    await h.setHostName(LAN);
    const PLANTED = {global: {log: 0, httpPort: h.PORT, ipACL: '', loginPass: ''},
                     channels: [h.channel({memo: 'planted', enable: true})]};
    await h.withDaemon(daemonConfiguration('pw'), async () => {
        const cookie = 'auth=pw';
        await h.waitDaemonState(1, 'running', cookie);
        const configBefore = await (await h.daemonFetch('/config', {cookie})).text();

        /* The admin logs in by the LAN name; the cookie is the name's, whatever the port. */
        const {context, page} = await h.newPage(s.browser);
        await page.goto(LAN_BASE + '/');
        await page.fill('input[name=auth]', 'pw');
        await Promise.all([page.waitForURL(LAN_BASE + '/'), page.click('input[type=submit]')]);
        await h.openManager(page, '/', LAN_BASE);

        const site = await serveOtherSite('127.0.0.1', OTHER_PORT, LAN_BASE, {planted: PLANTED});
        try {
            const other = await context.newPage();
            const replies = recordReplies(other, LAN_BASE);
            await other.goto(site.base + '/');
            await navigateTop(context, site.base, LAN_BASE, replies);
            await waitLogged(attackPaths().map((a) => a.path).concat([FORM_PATH]));
            await waitLogged(POST_PATHS, 'POST');
            await waitReplies(replies, [actionPath(0, 1, 'start'), FORM_PATH].concat(POST_PATHS),
                              'the image, the form and the posts answered');
            await h.screenshot(other, 'lan-other-port');
            assertRefused(replies);
            /* The page of the other port sent the admin's cookie along. */
            assert.match(replies[actionPath(0, 1, 'start')].headers.cookie || '', /auth=pw/);
            assert.deepEqual(await h.daemonStates(cookie), ['idle', 'running']);
            assert.equal(await (await h.daemonFetch('/config', {cookie})).text(), configBefore);
            await other.close();
        } finally {
            await site.close();
        }
        /* The admin's own page still acts. */
        await h.selectRow(page, 1);
        await page.click('#btn_start');
        await h.waitDaemonState(0, 'running', cookie);
        await context.close();
    });
});
