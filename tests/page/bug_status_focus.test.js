// The bug status asked on window focus: at most one request in flight, however many focus events
// come; a focus during a request asks once more after its answer, and only then.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
const statusCalls = async (page) => (await h.commands(page)).filter((n) => n === 'bug_status').length;
const pending = (page) => page.evaluate(() => window.__km.pendingCount('bug_status'));
const answer = (page, spec) => page.evaluate((s) => window.__km.settle('bug_status', s), spec);
const head = (page) => page.evaluate(() => {
  const bar = document.getElementById('bugs');
  return bar.classList.contains('hidden') ? null : bar.querySelector('.bugs-head b').textContent;
});

// A page whose start has drawn the bar, with every later bug_status left open until the test answers it.
async function withSlowStatus(fn) {
  const queue = fx.bugQueue();
  await withPage({ replies: fx.replies({ bug_status: { value: queue } }) }, async (page) => {
    await h.settle(page);
    await page.evaluate(() => window.__km.setReply('bug_status', { pending: true }));
    await fn(page, await statusCalls(page));
    assert.deepEqual(page.errors, []);
  });
}

describe('bug status on focus', () => {
  test('six focus events start one request; the ones during it ask once more after its answer', async () => {
    await withSlowStatus(async (page, atStart) => {
      for (let i = 0; i < 6; i += 1) await focus(page);
      await h.settle(page);
      assert.equal(await statusCalls(page), atStart + 1);
      assert.equal(await pending(page), 1);

      const two = fx.bugQueue([fx.bugMod([fx.bugReport(), fx.bugReport({ id: 'r2' })])]);
      await answer(page, { value: two });
      await h.settle(page);
      assert.equal(await head(page), '2 bug reports ready to send');
      // The five focus events during the first request became one more request, again alone.
      assert.equal(await statusCalls(page), atStart + 2);
      assert.equal(await pending(page), 1);

      await answer(page, { value: two });
      await h.settle(page);
      assert.equal(await statusCalls(page), atStart + 2, 'no focus came during the second: nothing more is asked');
      assert.equal(await pending(page), 0);

      await focus(page);
      await h.settle(page);
      assert.equal(await statusCalls(page), atStart + 3);
      assert.equal(await pending(page), 1);
    });
  });

  test('a failed request frees the way for the next focus, and a focus during it still asks again', async () => {
    await withSlowStatus(async (page, atStart) => {
      await focus(page);
      await focus(page);
      await h.settle(page);
      assert.equal(await pending(page), 1);
      await answer(page, { error: 'cannot read SavedVariables' });
      await h.settle(page);
      assert.equal(await head(page), null);
      assert.equal(await statusCalls(page), atStart + 2);
      assert.equal(await pending(page), 1);

      await answer(page, { value: fx.bugQueue() });
      await h.settle(page);
      assert.equal(await head(page), '1 bug report ready to send');
      await focus(page);
      await h.settle(page);
      assert.equal(await statusCalls(page), atStart + 3);
    });
  });
});
