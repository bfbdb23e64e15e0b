/* names.test.mjs -- the names by which the browser reaches the real daemon. Without a password, a
 * page of another site whose name is then pointed at the daemon's address (rebinding: the browser
 * takes the daemon for that site, "rebind.example") reads and changes nothing: every path and
 * method answers 421. The page opened by the machine's own name ("studio-box", the host name of
 * the test's namespaces) and by its fully qualified form (from the sandbox's /etc/hosts) starts,
 * stops, previews, applies, imports and searches devices as by the address. With a password the
 * API answers 401 without the cookie, with a challenge that the browser does not turn into a
 * password dialog (watched through the browser's own authentication events). */
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import * as h from './support/harness.mjs';

const BOX = 'studio-box';
const BOX_FQDN = 'studio-box.studio.lan';
const REBIND = 'rebind.example';
const CHALLENGE = 'challenge.example';
const CHALLENGE_ADDR = '127.0.0.3';
const CHALLENGE_PORT = 9001;

/* The browser asks its user before a page from a public address reaches a local one. The other
 * site's page here (fulfilled by the test) has no address, and in a real rebinding its first answer
 * comes from the other site's public address: this browser stands for one that does not ask, an
 * older one or one whose user allowed it, since the daemon must not rely on the question. */
const s = h.suite(null, [`--host-resolver-rules=MAP ${BOX} 127.0.0.1, MAP ${BOX_FQDN} 127.0.0.1, ` +
                         `MAP ${REBIND} 127.0.0.1, MAP ${CHALLENGE} ${CHALLENGE_ADDR}`,
                         '--disable-features=LocalNetworkAccessChecks']);

function base(name)
{
    return `http://${name}:${h.PORT}`;
}

/* What the other site's page does once its name leads to the daemon: same-origin requests of every
 * kind, with the page's own header where it helps, each result shown as text. */
const REBIND_PAGE = `<!doctype html>
<html><head><title>rebind.example</title></head>
<body><h1>rebind.example</h1><pre id="results"></pre>
<script>
const planted = JSON.stringify({global: {log: 0, httpPort: ${h.PORT}, ipACL: 'allow all', loginPass: ''},
                                channels: []});
const form = new FormData();
form.append('file', new Blob([planted], {type: 'application/json'}), 'planted.json');
const page = {'X-Requested-With': 'XMLHttpRequest'};
const asks = [
    ['GET', '/config', {}],
    ['GET', '/config?dl=1', {}],
    ['GET', '/status', {}],
    ['GET', '/runtime', {}],
    ['GET', '/', {}],
    ['GET', '/main.js', {}],
    ['GET', '/channel1?start', {headers: page}],
    ['GET', '/decklink_config', {headers: page}],
    ['GET', '/ndi_config?timeout=1', {headers: page}],
    ['POST', '/config', {headers: Object.assign({'Content-Type': 'application/json'}, page), body: planted}],
    ['POST', '/config?import', {body: form}],
    ['POST', '/login', {headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: 'auth=x',
                        redirect: 'manual'}],
];
window.results = [];
(async () => {
    for (const [method, path, options] of asks) {
        let status = 0;
        let text = '';
        try {
            const reply = await fetch(path, Object.assign({method}, options));
            status = reply.status;
            text = await reply.text();
        } catch (e) {
            text = String(e);
        }
        window.results.push({method, path, status, text});
        document.getElementById('results').textContent += method + ' ' + path + ': ' + status + ' ' + text + '\\n';
    }
    window.done = true;
})();
</script>
</body></html>`;

test('a name pointed at the daemon (rebinding) reads and changes nothing while no password is set', async () => {
    await h.setHostName(BOX);
    const configuration = h.configuration({channels: [h.channel({memo: 'one'})],
                                           global: {ipACL: 'allow all deny 127.0.0.2'}});
    await h.withDaemon(configuration, async () => {
        const configBefore = await (await h.daemonFetch('/config')).text();
        const savedBefore = h.savedConfig();
        const {context, page, log} = await h.newPage(s.browser);
        /* The page as the other site's own server gave it, before its name led to the daemon. */
        await page.route(base(REBIND) + '/', (route) => (route.request().isNavigationRequest()
            ? route.fulfill({status: 200, contentType: 'text/html', body: REBIND_PAGE})
            : route.continue()));
        await page.goto(base(REBIND) + '/');
        await page.waitForFunction(() => window.done === true, null, {timeout: h.WAIT_MS});
        const results = await page.evaluate(() => window.results);
        await h.screenshot(page, 'names-rebinding');
        assert.equal(results.length, 12);
        for (const r of results) {
            assert.equal(r.status, 421, `${r.method} ${r.path}`);
            assert.equal(r.text, `the name "${REBIND}:${h.PORT}" is not this server's: open http://127.0.0.1:` +
                                 `${h.PORT}/, or set a login password to reach it by another name`);
        }
        assert.equal(await (await h.daemonFetch('/config')).text(), configBefore);
        assert.equal(h.savedConfig(), savedBefore);
        assert.deepEqual(await h.daemonStates(), ['idle']);
        assert.deepEqual(log.dialogs, []);
        await context.close();
    });
});

/* The device libraries of the pickers' test: a card with a mode, and an NDI source. */
const DECKLINK = 'IO\tCard\ti:Hp30,1920,1080,30000,1001,prog\n';
const NDI = 'step=5\nCam\t10.0.0.1:5961\n';

async function waitTable(page, id, first)
{
    await page.waitForFunction(([tableId, text]) => {
        const cell = document.querySelector(`#${tableId} tbody td`);
        return cell && cell.textContent === text;
    }, [id, first], {timeout: h.WAIT_MS});
}

test('the page by the machine\'s name starts, stops, previews, applies, imports and searches devices', async () => {
    await h.setHostName(BOX);
    const prepare = (daemon) => {
        /* The sandbox's own /etc: the fully qualified form of the name, as the resolver gives it. */
        fs.writeFileSync('/etc/hosts', `127.0.0.1 localhost\n127.0.1.1 ${BOX_FQDN} ${BOX}\n`);
        daemon.installFakeDevices();
        return {env: {RUXO_FAKE_DECKLINK: DECKLINK, RUXO_FAKE_NDI: NDI}};
    };
    const configuration = h.configuration({channels: [h.channel({memo: 'one'}), h.channel({memo: 'two'})]});
    await h.withDaemon(configuration, async (daemon) => {
        const {context, page, log} = await h.newPage(s.browser);
        await h.openManager(page, '/', base(BOX));

        await h.selectRow(page, 1);
        await page.click('#btn_start');
        await h.waitDaemonState(0, 'running');
        await h.waitCell(page, 1, 3, h.RUNNING_TEXT);
        await page.click('#btn_stop');
        await h.waitDaemonState(0, 'idle');
        await h.waitCell(page, 1, 3, /^IDLE$/);

        await page.click('#btn_preview');
        await page.waitForSelector('#vid_preview', {state: 'visible', timeout: h.WAIT_MS});
        await h.waitDaemonState(0, 'preview');
        assert.equal(await page.getAttribute('#vid_preview', 'src'), `http://${BOX}:9527`);
        await h.screenshot(page, 'names-machine-preview');
        await page.click('#btn_stop');
        await h.waitDaemonState(0, 'idle');

        await h.editRow(page, 2);
        await page.fill('#edt_memo', 'applied');
        await page.selectOption('#sel_src_fmt', 'decklink');
        await waitTable(page, 'tbl_decklink_device', 'Card');
        await page.click('#btn_decklink_ok');
        await page.selectOption('#sel_src_fmt', 'ndi');
        await waitTable(page, 'tbl_ndi_source', 'Cam  (10.0.0.1:5961)');
        await page.click('#btn_ndi_ok');
        await page.click('#btn_apply');
        const saved = await h.waitSavedChannels((list) => list.length === 2 && list[1].memo === 'applied',
                                                'the edit applied');
        assert.equal(saved[1].input.sources[0].url, 'Cam');

        const folder = daemon.file('chosen');
        fs.mkdirSync(folder, {recursive: true});
        const file = path.join(folder, 'imported.json');
        fs.writeFileSync(file, JSON.stringify(h.configuration({channels: [h.channel({memo: 'imported'})]})));
        log.acceptConfirm = true;
        await page.click('#btn_global_config');
        await page.waitForSelector('#div_global_config', {state: 'visible', timeout: h.WAIT_MS});
        await Promise.all([page.waitForEvent('load'), page.setInputFiles('#input_import_config', file)]);
        await h.waitCell(page, 1, 2, /^imported$/);
        await h.waitSavedChannels((list) => list.length === 1 && list[0].memo === 'imported', 'the import saved');
        assert.equal(page.url(), base(BOX) + '/');
        await h.screenshot(page, 'names-machine-name');
        assert.deepEqual(log.dialogs, ['Import all channels from <imported.json>?\nAll current channel settings will ' +
                                       'be OVERWRITTEN!']);
        /* The fake transcoder serves no preview: the player's attempts are refused. */
        assert.deepEqual(log.errors.filter((e) => !/ERR_CONNECTION_REFUSED/.test(e)), []);

        /* The fully qualified form serves as well; any other name is refused, and says how to
         * reach the daemon. */
        const full = await context.newPage();
        await h.openManager(full, '/', base(BOX_FQDN));
        await h.selectRow(full, 1);
        await full.click('#btn_start');
        await h.waitDaemonState(0, 'running');
        await full.click('#btn_stop');
        await h.waitDaemonState(0, 'idle');
        const reply = await full.goto(base(REBIND) + '/');
        assert.equal(reply.status(), 421);
        assert.match(await full.textContent('body'), /open http:\/\/127\.0\.0\.1:8888\/, or set a login password/);
        await h.screenshot(full, 'names-other-name');
        await context.close();
    }, 'fake', prepare);
});

/* A site of the test's own that asks for Basic authentication: the browser's challenge event, which
 * stands for the password dialog, is seen for it. */
async function serveChallenge()
{
    const server = http.createServer((req, res) => {
        res.writeHead(401, {'Content-Type': 'text/plain', 'WWW-Authenticate': 'Basic realm="test"'});
        res.end('who are you');
    });
    await new Promise((resolve) => server.listen(CHALLENGE_PORT, CHALLENGE_ADDR, resolve));
    return () => new Promise((resolve) => server.close(resolve));
}

test('with a password the API answers 401 and the browser opens no password dialog', async () => {
    await h.withDaemon(h.configuration({loginPass: 'pw', channels: [h.channel({memo: 'one'})]}), async () => {
        const closeChallenge = await serveChallenge();
        try {
            const {context, page} = await h.newPage(s.browser);
            const client = await context.newCDPSession(page);
            const challenges = [];
            client.on('Fetch.requestPaused', (event) => {
                client.send('Fetch.continueRequest', {requestId: event.requestId}).catch(() => {});
            });
            client.on('Fetch.authRequired', (event) => {
                challenges.push(event.request.url);
                client.send('Fetch.continueWithAuth', {requestId: event.requestId,
                                                       authChallengeResponse: {response: 'CancelAuth'}})
                    .catch(() => {});
            });
            await client.send('Fetch.enable', {handleAuthRequests: true, patterns: [{urlPattern: '*'}]});

            /* The control: Basic is a challenge the browser would ask the user about. */
            await page.goto(`http://${CHALLENGE}:${CHALLENGE_PORT}/`);
            await h.waitUntil(() => challenges.length === 1, 'the challenge of Basic');

            /* The daemon's: a navigation to the API, and the API from the login page's script. */
            const reply = await page.goto(h.BASE + '/status');
            assert.equal(reply.status(), 401);
            assert.equal(await page.textContent('body'), 'login required');
            await h.screenshot(page, 'names-401');
            await page.goto(h.BASE + '/');
            const statuses = await page.evaluate(async () => {
                const asks = [fetch('/config'), fetch('/channel1?start', {headers: {'X-Requested-With': 'XMLHttpRequest'}}),
                              fetch('/config', {method: 'POST', body: '{}'})];
                return (await Promise.all(asks)).map((r) => r.status);
            });
            assert.deepEqual(statuses, [401, 401, 401]);
            assert.equal(await page.textContent('h2'), 'RUXOD Login Authentication');
            assert.deepEqual(challenges, [`http://${CHALLENGE}:${CHALLENGE_PORT}/`]);
            assert.deepEqual(await h.daemonStates('auth=pw'), ['idle']);
            await context.close();
        } finally {
            await closeChallenge();
        }
    });
});
