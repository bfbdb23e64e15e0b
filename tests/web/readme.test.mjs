/* readme.test.mjs -- the README's "First steps", followed in order as they are written: the test
 * reads the section from README.md, runs its shell lines and saves its configuration as the text
 * says, and does its page steps in the browser, against a daemon of a first start (no
 * configuration file) with the stand-in transcoder and Debian's ffmpeg. Each step's outcome is
 * checked: the page with its banner, the channel running and its HLS segments, the channel log with
 * the transcoder's level, the password set on the page and the curl lines that carry its cookie,
 * the stop and the daemon's orderly exit.
 *
 * The one liberty taken: "/tmp/" in the lines and the configuration stands for a folder of the
 * sandbox's own, so that nothing reaches the host's /tmp. A line whose comment says what shows
 * "within a few seconds" is run again until it shows it. */
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

const s = h.suite();

/* A running HLS channel's text: ffmpeg knows no bit rate of the HLS output between its segments. */
const HLS_RUNNING_TEXT = /^\d\d:\d\d:\d\d {3}\d+fps(@\d+Kbps)?$/;

/* The numbered items of the section, each with its text and its code blocks ({lang, text}). */
function firstSteps()
{
    const readme = fs.readFileSync(new URL('../../README.md', import.meta.url), 'utf8');
    const start = readme.indexOf('\n## First steps\n');
    assert.ok(start >= 0, 'README.md has no "First steps"');
    const end = readme.indexOf('\n## ', start + 1);
    const section = readme.slice(start, end < 0 ? undefined : end);
    const items = [];
    let inBlock = null;
    for (const line of section.split('\n')) {
        const fence = /^\s*```(\w*)\s*$/.exec(line);
        if (fence && !inBlock) {
            inBlock = {lang: fence[1], lines: []};
            continue;
        }
        if (fence && inBlock) {
            items[items.length - 1].blocks.push({lang: inBlock.lang, text: inBlock.lines.join('\n')});
            inBlock = null;
            continue;
        }
        if (inBlock) {
            inBlock.lines.push(line.replace(/^ {3}/, ''));
            continue;
        }
        const numbered = /^(\d+)\. (.*)$/.exec(line);
        if (numbered)
            items.push({number: Number(numbered[1]), text: numbered[2], blocks: []});
        else if (items.length > 0)
            items[items.length - 1].text += '\n' + line;
    }
    return items;
}

/* The shell lines of a block: continued lines joined, empty ones dropped. */
function shellLines(text)
{
    return text.replace(/\\\n/g, ' ').split('\n').filter((line) => line.trim() !== '');
}

/* What a line's comment says it shows within a few seconds: its quoted words and its file names. */
function expectation(line)
{
    const comment = /#(.*within a few seconds.*)$/.exec(line);
    if (!comment)
        return [];
    return (comment[1].match(/"[^"]*"|[\w-]+\.[\w]+/g) || []);
}

function runLine(line, work)
{
    try {
        return {status: 0, out: execFileSync('bash', ['-c', line], {cwd: work, encoding: 'utf8', stdio: 'pipe'})};
    } catch (e) {
        return {status: e.status, out: String(e.stdout) + String(e.stderr)};
    }
}

test('the README\'s first steps work as written, in order', async () => {
    const items = firstSteps();
    assert.deepEqual(items.map((item) => item.number), [1, 2, 3, 4, 5]);
    const daemon = await h.Daemon.create('real');
    const work = daemon.file('readme');
    fs.mkdirSync(path.join(work, 'tmp'), {recursive: true});
    const local = (text) => text.replace(/\/tmp\//g, work + '/tmp/');
    /* A first start: no configuration file yet, as after scripts/install.sh. */
    await daemon.start(null);
    try {
        const {context, page, log} = await h.newPage(s.browser);
        const run = async (block) => {
            for (const line of shellLines(local(block.text))) {
                const wanted = expectation(line);
                let result = runLine(line, work);
                await h.waitUntil(() => {
                    if (result.status === 0 && wanted.every((word) => result.out.includes(word)))
                        return true;
                    result = runLine(line, work);
                    return false;
                }, `"${line}" to show ${wanted.join(', ') || 'success'} (last: ${result.out.trim()})`, 60000);
            }
        };

        /* 1: the page, by the machine's own address, with its banner. */
        assert.match(items[0].text, /http:\/\/127\.0\.0\.1:8888\//);
        await h.openManager(page);
        assert.equal(await page.isVisible('#div_insecure'), true);
        await h.screenshot(page, 'readme-1-page');

        /* 2: the clip, the configuration saved as the text names it, the post, the start. */
        const [clip, json, curls] = items[1].blocks;
        assert.deepEqual([clip.lang, json.lang, curls.lang], ['sh', 'json', 'sh']);
        const fileName = /Save this configuration as `([^`]+)`/.exec(items[1].text)[1];
        await run(clip);
        fs.writeFileSync(path.join(work, fileName), local(json.text));
        await run(curls);
        const running = JSON.parse(await (await h.daemonFetch('/config')).text());
        assert.equal(running.global.log, 32);
        assert.equal(running.channels[0].memo, 'clip to HLS');
        const hls = fs.readdirSync(path.join(work, 'tmp', 'hls'));
        assert.ok(hls.includes('out.m3u8') && hls.some((name) => name.endsWith('.ts')), hls.join(' '));
        /* The page, left open, shows the configuration posted and the channel started elsewhere. */
        await h.waitCell(page, 1, 2, /^clip to HLS$/);
        await h.waitCell(page, 1, 3, HLS_RUNNING_TEXT);
        await h.screenshot(page, 'readme-2-running');

        /* 3: the channel's log, with the command line at the level "log" names. */
        const logFile = /`(\/var\/ruxod\/log\/[^`]+)`/.exec(items[2].text)[1];
        await h.waitUntil(() => fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').includes('-v 32 '),
                          'the channel log with the command line');

        /* 4: the password on the page, then the curl lines with its cookie. */
        const password = /-d auth=(\S+)/.exec(items[3].blocks[0].text)[1];
        assert.match(items[3].text, /"Global Settings", the "Web Login Password" box, OK/);
        await page.click('#btn_global_config');
        await page.waitForSelector('#div_global_config', {state: 'visible', timeout: h.WAIT_MS});
        await page.fill('#edt_login_pass', password);
        await page.click('#btn_global_config_ok');
        /* The page's settings post keeps what curl made: the channel, "log" and its "enable". */
        const withPassword = await h.waitSavedConfig((saved) => saved.global.loginPass === password,
                                                     'the password saved');
        assert.equal(withPassword.global.log, 32);
        assert.deepEqual(withPassword.channels.map((c) => [c.memo, c.enable]), [['clip to HLS', true]]);
        assert.equal((await h.daemonFetch('/status')).status, 401);
        await h.waitCell(page, 1, 3, HLS_RUNNING_TEXT);
        await run(items[3].blocks[0]);
        const status = runLine(shellLines(items[3].blocks[0].text).at(-1), work).out;
        assert.equal(JSON.parse(status).channels[0].state, 'running');
        await h.screenshot(page, 'readme-4-password');

        /* 5: the stop with the cookie, then the daemon's end in order. */
        const [stop, kill] = shellLines(items[4].blocks[0].text);
        await run({text: stop});
        await h.waitDaemonState(0, 'idle', 'auth=' + password);
        await h.waitCell(page, 1, 3, /^IDLE$/);
        assert.deepEqual(log.dialogs, []);
        assert.deepEqual(log.errors, []);
        await context.close();
        await run({text: kill});
    } finally {
        const end = await daemon.stop();
        assert.equal(end.status, 0, end.output);
        assert.doesNotMatch(end.output, /Sanitizer/);
    }
    const saved = JSON.parse(h.savedConfig());
    assert.equal(saved.global.loginPass, /-d auth=(\S+)/.exec(items[3].blocks[0].text)[1]);
    assert.equal(saved.channels[0].enable, false);
});
