/* elsewhere.test.mjs -- the page when it is not alone, against the real daemon with the scripted fake
 * transcoder: two pages and curl on one daemon (a change made elsewhere is shown by every open page
 * and survives the other page's Apply; the page that lost the race says so and shows what the
 * daemon holds), refused and failed posts that leave nothing behind, Stop All on a channel that
 * was started elsewhere and waits for its next try, and the caution banner that follows the
 * password. */
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as h from './support/harness.mjs';

const s = h.suite();

const CHANGED_ELSEWHERE = 'Configuration not saved: the configuration was changed elsewhere since this page loaded it';
const CAUTION = /^CAUTION Your RUXOD web interface is INSECURE!/;

function channels(memos)
{
    return memos.map((memo, i) => h.channel({url: `/media/${i + 1}.mp4`, memo}));
}

/* The page's GET requests of the configuration (its posts go to the same path). */
function configLoads(log)
{
    return h.requestsMatching(log, /^\/config$/).length - log.posts.filter((u) => /\/config$/.test(u)).length;
}

/* Resolves once the page has sent three more status requests. */
async function statusPolls(log, n = 3)
{
    const before = h.requestsMatching(log, /^\/status$/).length;
    await h.waitUntil(() => h.requestsMatching(log, /^\/status$/).length >= before + n, `${n} more status requests`);
}

async function daemonConfig()
{
    const reply = await h.daemonFetch('/config');
    return {etag: reply.headers.get('etag'), json: JSON.parse(await reply.text())};
}

async function applyMemo(page, row, memo)
{
    await h.editRow(page, row);
    await page.fill('#edt_memo', memo);
    await page.click('#btn_apply');
}

async function openSettings(page)
{
    await page.click('#btn_global_config');
    await page.waitForSelector('#div_global_config', {state: 'visible', timeout: h.WAIT_MS});
}

/* The banner's lines as the page shows them (none while it is hidden). */
function bannerLines(page)
{
    return page.evaluate(() => {
        const banner = document.getElementById('div_insecure');
        if (banner.classList.contains('hidden'))
            return [];
        return Array.from(banner.querySelectorAll('p')).map((p) => p.textContent);
    });
}

test('two pages and curl: a change made elsewhere shows on both pages and survives an Apply', async () => {
    await h.withDaemon(h.configuration({channels: channels(['one', 'two'])}), async () => {
        const a = await h.newPage(s.browser);
        const b = await h.newPage(s.browser);
        await h.openManager(a.page);
        await h.openManager(b.page);

        /* curl changes a channel's memo and URL, turns the logs on and adds a channel, as the
         * README shows (no If-Match: taken as it comes). */
        const changed = h.configuration({global: {log: 1}, channels: channels(['curl memo', 'two', 'curl new'])});
        changed.channels[0].input.sources[0].url = '/media/curl.mp4';
        const reply = await h.daemonFetch('/config', {method: 'POST', body: JSON.stringify(changed)});
        assert.equal(reply.status, 200);
        const curlTag = reply.headers.get('etag');
        for (const {page} of [a, b]) {
            await h.waitCell(page, 3, 2, /^curl new$/);
            assert.deepEqual(await Promise.all([1, 2, 3].map((r) => h.cellText(page, r, 1))),
                             ['/media/curl.mp4', '/media/2.mp4', '/media/3.mp4']);
            assert.equal(await h.cellText(page, 1, 2), 'curl memo');
            assert.equal(await page.evaluate(() => jsonConfig.global.log), 1);
        }
        await h.screenshot(b.page, 'elsewhere-curl-shown');

        /* Page A's Apply goes out for the version it loaded; curl's change stays. */
        const posted = a.page.waitForRequest((r) => r.method() === 'POST');
        await applyMemo(a.page, 2, 'two by A');
        assert.equal((await posted).headers()['if-match'], curlTag);
        const saved = await h.waitSavedConfig((c) => c.channels[1].memo === 'two by A', 'A\'s Apply saved');
        assert.deepEqual(saved.channels.map((c) => [c.memo, c.input.sources[0].url]),
                         [['curl memo', '/media/curl.mp4'], ['two by A', '/media/2.mp4'], ['curl new', '/media/3.mp4']]);
        assert.equal(saved.global.log, 1);
        /* B shows it within a status period; A, whose own change it is, does not load it again. */
        await h.waitCell(b.page, 2, 2, /^two by A$/);
        const aLoads = configLoads(a.log);
        await statusPolls(a.log);
        assert.equal(configLoads(a.log), aLoads);

        /* B edits channel 1 while A changes channel 2 again: B, editing, shows nothing of it (it
         * loads the new version once, to learn that it is more than a start or stop), and its
         * Apply is refused; B then says so and shows what the daemon holds. */
        await h.editRow(b.page, 1);
        await b.page.fill('#edt_memo', 'one by B');
        await applyMemo(a.page, 2, 'two by A again');
        await h.waitSavedConfig((c) => c.channels[1].memo === 'two by A again', 'A\'s second Apply saved');
        const bLoads = configLoads(b.log);
        await statusPolls(b.log);
        await statusPolls(b.log);
        assert.ok(configLoads(b.log) <= bLoads + 1, `${configLoads(b.log) - bLoads} loads while editing`);
        assert.equal(await b.page.evaluate(() => jsonConfig.channels[1].memo), 'two by A');
        assert.equal(await h.cellText(b.page, 2, 2), 'two by A');
        await b.page.click('#btn_apply');
        await h.waitUntil(() => b.log.dialogs.length === 1, 'B\'s alert');
        assert.equal(b.log.dialogs[0], CHANGED_ELSEWHERE);
        await h.waitCell(b.page, 2, 2, /^two by A again$/);
        assert.equal(await h.cellText(b.page, 1, 2), 'curl memo');
        assert.equal(await b.page.evaluate(() => jsonConfig.channels[0].memo), 'curl memo');
        assert.equal(await b.page.inputValue('#edt_memo'), 'curl memo');
        const now = await daemonConfig();
        assert.deepEqual(now.json.channels.map((c) => c.memo), ['curl memo', 'two by A again', 'curl new']);
        assert.equal(await b.page.evaluate(() => configVersion), now.etag);
        await h.screenshot(b.page, 'elsewhere-lost-race');

        /* Its next Apply is for the version it now shows, and is taken. */
        await applyMemo(b.page, 1, 'one by B');
        await h.waitSavedConfig((c) => c.channels[0].memo === 'one by B' && c.channels[1].memo === 'two by A again',
                                'B\'s Apply saved');
        await h.waitCell(a.page, 1, 2, /^one by B$/);
        await h.screenshot(a.page, 'elsewhere-both-shown');
        assert.deepEqual(a.log.dialogs, []);
        assert.deepEqual(b.log.dialogs, [CHANGED_ELSEWHERE]);
        assert.deepEqual(a.log.errors, []);
        assert.deepEqual(b.log.errors.filter((e) => !/status of 412/.test(e)), []);
        await a.context.close();
        await b.context.close();
    });
});

test('a start or stop made elsewhere survives an Apply; the page\'s own start never refuses its Apply', async () => {
    await h.withDaemon(h.configuration({channels: channels(['one', 'two'])}), async () => {
        const {context, page, log} = await h.newPage(s.browser);
        await h.openManager(page);
        await h.waitCell(page, 2, 2, /^two$/);
        const loaded = (await daemonConfig()).etag;

        /* curl starts channel 1: a new version, which the page takes without redrawing anything. */
        assert.equal((await h.daemonFetch('/channel1?start')).status, 200);
        const started = await daemonConfig();
        assert.notEqual(started.etag, loaded);
        await page.waitForFunction((tag) => configVersion === tag && jsonConfig.channels[0].enable === true,
                                   started.etag, {timeout: h.WAIT_MS});
        await h.waitCell(page, 1, 3, h.RUNNING_TEXT);

        /* The page's Apply of channel 2 keeps channel 1 enabled: its transcoder, should it end, is
         * started again, and so is the channel at the daemon's next start. */
        await applyMemo(page, 2, 'two edited');
        const saved = await h.waitSavedConfig((c) => c.channels[1].memo === 'two edited', 'the Apply saved');
        assert.equal(saved.channels[0].enable, true);

        /* Editing channel 2, the page starts it and applies at once: the start's new version may
         * reach the daemon before the post does, and the post is taken all the same. */
        await h.editRow(page, 2);
        await page.fill('#edt_memo', 'two started');
        await page.click('#btn_start');
        await page.click('#btn_apply');
        await h.waitSavedConfig((c) => c.channels[1].memo === 'two started', 'the second Apply saved');
        await h.waitDaemonState(1, 'running');
        /* curl stops channel 1 while the page is editing channel 2: the page learns it, keeps the
         * edit, and its Apply is taken. */
        await h.editRow(page, 2);
        await page.fill('#edt_memo', 'two again');
        assert.equal((await h.daemonFetch('/channel1?stop')).status, 200);
        const stopped = (await daemonConfig()).etag;
        await page.waitForFunction((tag) => configVersion === tag && jsonConfig.channels[0].enable === false,
                                   stopped, {timeout: h.WAIT_MS});
        assert.equal(await page.inputValue('#edt_memo'), 'two again');
        await page.click('#btn_apply');
        const last = await h.waitSavedConfig((c) => c.channels[1].memo === 'two again', 'the third Apply saved');
        assert.equal(last.channels[0].enable, false);
        await h.screenshot(page, 'elsewhere-enable-kept');
        assert.deepEqual(log.dialogs, []);
        /* A post that crossed the page's own start was refused once (412), then sent again. */
        assert.deepEqual(log.errors.filter((e) => !/status of 412/.test(e)), []);
        assert.equal((await h.daemonFetch('/channel2?stop')).status, 200);
        await context.close();
    });
});

test('a refused certificate leaves nothing behind: the next channel Apply is taken', async () => {
    await h.withDaemon(h.configuration({channels: channels(['one'])}), async () => {
        const {context, page, log} = await h.newPage(s.browser);
        await h.openManager(page);
        const before = (await daemonConfig()).json.global;
        await openSettings(page);
        await page.check('#chk_ssl');
        await page.fill('#edt_ssl_cert', '/etc/ruxod/none.pem');
        await page.fill('#edt_ssl_key', '/etc/ruxod/none.key');
        await page.check('#chk_debug_log');
        await page.click('#btn_global_config_ok');
        await h.waitUntil(() => log.dialogs.length === 1, 'the refusal');
        assert.match(log.dialogs[0], /^Configuration not saved: cannot use the certificate \/etc\/ruxod\/none\.pem: /);
        assert.deepEqual(await page.evaluate(() => jsonConfig.global), before);
        await openSettings(page);
        assert.deepEqual(await h.fieldValues(page, ['chk_ssl', 'edt_ssl_cert', 'edt_ssl_key', 'chk_debug_log']),
                         {chk_ssl: false, edt_ssl_cert: '', edt_ssl_key: '', chk_debug_log: false});
        await h.screenshot(page, 'elsewhere-certificate-refused');
        await page.click('#btn_global_config_cancel');

        await applyMemo(page, 1, 'after the refusal');
        const saved = await h.waitSavedConfig((c) => c.channels[0].memo === 'after the refusal', 'the Apply saved');
        assert.deepEqual(saved.global, before);
        await h.waitCell(page, 1, 2, /^after the refusal$/);
        assert.equal(log.dialogs.length, 1);
        assert.deepEqual(log.errors.filter((e) => !/status of 400/.test(e)), []);
        await context.close();
    });
});

test('an Apply that failed while the daemon was away does not go out with a later one', async () => {
    await h.withDaemon(h.configuration({channels: channels(['one', 'two'])}), async (daemon) => {
        const {context, page, log} = await h.newPage(s.browser);
        await h.openManager(page);
        const text = h.savedConfig();
        await h.editRow(page, 1);
        await page.fill('#edt_memo', 'lost edit');
        await h.stopInOrder(daemon);
        await page.click('#btn_apply');
        /* The page asks for the daemon's configuration for a while, then gives up. */
        await h.waitUntil(() => log.dialogs.length === 1, 'the alert', 40000);
        assert.equal(log.dialogs[0], 'Configuration not saved.');
        assert.equal(await h.cellText(page, 1, 2), 'one');
        assert.equal(await page.evaluate(() => jsonConfig.channels[0].memo), 'one');
        await h.screenshot(page, 'elsewhere-failed-while-away');

        await daemon.start(text);
        await h.waitUntil(async () => (await page.$('#para_no_reply')) === null, 'the daemon answering again');
        await applyMemo(page, 2, 'unrelated');
        const saved = await h.waitSavedConfig((c) => c.channels[1].memo === 'unrelated', 'the later Apply saved');
        assert.deepEqual(saved.channels.map((c) => c.memo), ['one', 'unrelated']);
        assert.equal(log.dialogs.length, 1);
        await context.close();
    });
});

test('Stop All stops a channel started elsewhere that waits for its restart', async () => {
    let fakeOut = '';
    const starts = () => (fs.existsSync(fakeOut) ? fs.readFileSync(fakeOut, 'utf8').split('\n')
        .filter((line) => / line /.test(line)).length : 0);
    const config = h.configuration({global: {autoRestart: 2}, channels: [
        h.channel({url: '/media/fails.mp4', mode: 'exit1'}),
        h.channel({url: '/media/idle.mp4'}),
    ]});
    await h.withDaemon(config, async () => {
        const {context, page, log} = await h.newPage(s.browser);
        await h.openManager(page);
        /* Started by curl after the page loaded, and idle between two tries when Stop All comes. */
        assert.equal((await h.daemonFetch('/channel1?start')).status, 200);
        await h.waitUntil(() => starts() >= 2, 'a restart after the first failure');
        await h.waitCell(page, 1, 3, /^IDLE$/);

        await h.clickMenuItem(page, 'btn_stop', 'mnu_stop_all');
        assert.equal(h.requestsMatching(log, /^\/channel1\?stop$/).length, 1);
        assert.equal(h.requestsMatching(log, /^\/channel2\?stop$/).length, 1);
        await h.waitUntil(async () => (await daemonConfig()).json.channels[0].enable === false, 'the daemon\'s "enable" false');
        const nStarts = starts();
        /* 5 s on (two restart delays and more): a timer armed before the stop may have fired once;
         * nothing after that, and it is idle. */
        const end = Date.now() + 5000;
        await h.waitUntil(() => Date.now() >= end, 'five seconds', 10000);
        assert.ok(starts() <= nStarts + 1, `${starts()} starts, ${nStarts} when stopped`);
        assert.deepEqual(await h.daemonStates(), ['idle', 'idle']);
        assert.equal((await daemonConfig()).json.channels[0].enable, false);
        await h.screenshot(page, 'elsewhere-stop-all');
        await context.close();
    }, 'fake', (daemon) => {
        fakeOut = daemon.file('fake.out');
        return {env: {RUXO_FAKE_OUT: fakeOut}};
    });
});

test('the page keeps count of versions: one that comes back, a post that crosses its own start, a lost settings post', async () => {
    await h.withDaemon(h.configuration({channels: channels(['one', 'two'])}), async () => {
        const {context, page, log} = await h.newPage(s.browser);
        await h.openManager(page);

        /* A version that the page saw while it edited, and took later, comes back after a start and
         * a stop elsewhere: the page takes it again, and its next Apply is taken. */
        await h.editRow(page, 2);
        await page.fill('#edt_memo', 'two edited');
        const changed = h.configuration({channels: channels(['one by curl', 'two'])});
        assert.equal((await h.daemonFetch('/config', {method: 'POST', body: JSON.stringify(changed)})).status, 200);
        const x = (await daemonConfig()).etag;
        await statusPolls(log);
        await page.click('#btn_cancel');
        await page.waitForFunction((tag) => configVersion === tag, x, {timeout: h.WAIT_MS});
        await h.waitCell(page, 1, 2, /^one by curl$/);
        assert.equal((await h.daemonFetch('/channel1?start')).status, 200);
        const y = (await daemonConfig()).etag;
        await page.waitForFunction((tag) => configVersion === tag, y, {timeout: h.WAIT_MS});
        assert.equal((await h.daemonFetch('/channel1?stop')).status, 200);
        assert.equal((await daemonConfig()).etag, x, 'the stop gives the version before the start');
        await page.waitForFunction((tag) => configVersion === tag && jsonConfig.channels[0].enable === false, x,
                                   {timeout: h.WAIT_MS});
        await applyMemo(page, 2, 'two edited');
        await h.waitSavedConfig((c) => c.channels[1].memo === 'two edited', 'the Apply saved');
        assert.deepEqual(log.dialogs, []);

        /* A post whose reply comes only after the page's own start of another channel: no second
         * post, no refusal; the page then holds the daemon's "enable" and version. */
        let releaseReply = null;
        const replyHeld = new Promise((resolve) => {
            releaseReply = resolve;
        });
        let held = false;
        await page.route('**/config', async (route) => {
            if (route.request().method() !== 'POST' || held)
                return route.continue();
            held = true;
            const response = await route.fetch();
            await replyHeld;
            await route.fulfill({response});
        });
        await applyMemo(page, 2, 'two crossed');
        await h.waitSavedConfig((c) => c.channels[1].memo === 'two crossed', 'the post saved, its reply held');
        await h.selectRow(page, 1);
        await page.click('#btn_start');
        await h.waitDaemonState(0, 'running');
        releaseReply();
        const started = await daemonConfig();
        await page.waitForFunction((tag) => configVersion === tag && jsonConfig.channels[0].enable === true &&
                                            jsonConfig.channels[1].memo === 'two crossed',
                                   started.etag, {timeout: h.WAIT_MS});
        assert.equal(log.posts.filter((u) => /\/config$/.test(u)).length, 2, 'one post for each Apply');
        assert.deepEqual(log.dialogs, []);
        await page.unroute('**/config');
        assert.equal((await h.daemonFetch('/channel1?stop')).status, 200);

        /* A settings post that never reaches the daemon is not taken for saved though the channels
         * are as they were: the page says so and shows the daemon's settings. */
        await page.route('**/config', (route) => (route.request().method() === 'POST'
            ? route.abort('connectionreset') : route.continue()));
        await openSettings(page);
        await page.check('#chk_debug_log');
        await page.click('#btn_global_config_ok');
        await h.waitUntil(() => log.dialogs.length === 1, 'the alert of the lost post');
        assert.equal(log.dialogs[0], 'Configuration not saved.');
        assert.equal(await page.evaluate(() => jsonConfig.global.log), 0);
        assert.equal((await daemonConfig()).json.global.log, 0);
        await page.unroute('**/config');
        await h.screenshot(page, 'elsewhere-versions');
        await context.close();
    });
});

test('the caution banner follows the password the daemon took', async () => {
    await h.withDaemon(h.configuration({channels: channels(['one'])}), async () => {
        const {context, page, log} = await h.newPage(s.browser);
        await h.openManager(page);
        const lines = await bannerLines(page);
        assert.equal(lines.length, 1);
        assert.match(lines[0], CAUTION);
        await h.screenshot(page, 'elsewhere-banner-insecure');

        /* A password: the banner goes as soon as the daemon took it. */
        await openSettings(page);
        await page.fill('#edt_login_pass', 'secret');
        await page.click('#btn_global_config_ok');
        await h.waitUntil(async () => (await bannerLines(page)).length === 0, 'the banner gone');
        assert.equal(JSON.parse(h.savedConfig()).global.loginPass, 'secret');
        await h.screenshot(page, 'elsewhere-banner-password');

        /* A settings post without it that the daemon refuses: the daemon keeps its password, and
         * the banner stays away. */
        await h.whileConfigUnwritable(async () => {
            await openSettings(page);
            await page.fill('#edt_login_pass', '');
            await page.click('#btn_global_config_ok');
            await h.waitUntil(() => log.dialogs.length === 1, 'the refusal');
            assert.match(log.dialogs[0], /^Configuration not saved: cannot write /);
            await statusPolls(log, 2);
            assert.deepEqual(await bannerLines(page), []);
            assert.equal(await page.evaluate(() => jsonConfig.global.loginPass), 'secret');
        });

        /* Without one again: the banner is back. */
        await openSettings(page);
        assert.equal(await page.inputValue('#edt_login_pass'), 'secret');
        await page.fill('#edt_login_pass', '');
        await page.click('#btn_global_config_ok');
        await h.waitUntil(async () => (await bannerLines(page)).length === 1, 'the banner back');
        assert.match((await bannerLines(page))[0], CAUTION);
        assert.equal(log.dialogs.length, 1);
        await context.close();
    });
});
