import assert from 'node:assert/strict';
import { test } from 'node:test';

import { noticeTimeout, NoticeCenter, trimLoneStop, trimTrailingStop } from '../../../frontend/src/app/notices';
import { FakeTimers } from './fake-timers';

const forty = '一'.repeat(40);

const timeouts: [string, Parameters<typeof noticeTimeout>[0], number][] = [
  ['40 characters of info', { type: 'info', message: forty }, 4000],
  ['the same with a button', { type: 'info', message: forty, action: 'models' }, 8000],
  ['success', { type: 'success', message: '好' }, 3000],
  ['warning', { type: 'warning', message: '好' }, 5000],
  ['error', { type: 'error', message: '好' }, 6000],
  ['long text reads 70 ms a character', { type: 'info', message: '一'.repeat(100) }, 7000],
  ['at most 30 s', { type: 'info', message: '一'.repeat(1000) }, 30000],
  ['0 stays', { type: 'info', message: '好', timeout: 0 }, 0],
  ['persistent stays', { type: 'error', message: '好', persistent: true }, 0],
];
for (const [name, notice, expected] of timeouts) {
  test(`notice timeout: ${name}`, () => assert.equal(noticeTimeout(notice), expected));
}

test('notice text: one trailing stop goes, an ellipsis stays', () => {
  assert.equal(trimTrailingStop('完成。'), '完成');
  assert.equal(trimTrailingStop('Done.'), 'Done');
  assert.equal(trimTrailingStop('Loading..'), 'Loading..');
  assert.equal(trimTrailingStop('加载中…'), '加载中…');
});

const descriptions: [string, string][] = [
  ['配置已保存。', '配置已保存'],
  ['The configuration was saved.', 'The configuration was saved'],
  ['客户端可能仍在使用旧连接。先发送一条新消息。', '客户端可能仍在使用旧连接。先发送一条新消息。'],
  ['Clients may still use the old connection. Send a new message first.', 'Clients may still use the old connection. Send a new message first.'],
  ['Version 1.2.3 is out.', 'Version 1.2.3 is out'],
  ['Is it on? Turn it off.', 'Is it on? Turn it off.'],
];
for (const [text, shown] of descriptions) {
  test(`notice description: "${text}" shows as "${shown}"`, () => assert.equal(trimLoneStop(text), shown));
}

test('notices: at most three active, the rest wait; a closed one is removed 750 ms later', () => {
  const timers = new FakeTimers();
  const center = new NoticeCenter(timers);
  const ids = [1, 2, 3, 4].map((n) => center.show({ type: 'info', message: `n${n}`, timeout: 0 }));
  assert.equal(center.active().length, 3);
  assert.equal(center.list().find((e) => e.id === ids[3])!.state, 'waiting');
  center.close(ids[0]);
  assert.equal(center.list().find((e) => e.id === ids[3])!.state, 'active');
  assert.equal(center.list().length, 4);
  timers.advance(749);
  assert.equal(center.list().length, 4);
  timers.advance(1);
  assert.equal(center.list().length, 3);
});

test('notices: the same key or the same content updates instead of adding', () => {
  const center = new NoticeCenter(new FakeTimers());
  center.show({ type: 'info', message: 'a', key: 'k' });
  center.show({ type: 'warning', message: 'b', key: 'k' });
  center.show({ type: 'info', message: 'c' });
  center.show({ type: 'info', message: 'c' });
  assert.deepEqual(center.list().map((e) => e.notice.message), ['b', 'c']);
});

test('notices: a notice times out, a success closes the persistent ones', () => {
  const timers = new FakeTimers();
  const center = new NoticeCenter(timers);
  center.show({ type: 'error', message: 'persistent', persistent: true });
  center.show({ type: 'info', message: 'short' });
  timers.advance(4000);
  assert.deepEqual(center.active().map((e) => e.notice.message), ['persistent']);
  center.show({ type: 'success', message: 'ok' });
  assert.deepEqual(center.active().map((e) => e.notice.message), ['ok']);
  assert.equal(center.list().find((e) => e.notice.message === 'persistent')!.state, 'closing');
});

test('notices: closing by key reaches waiting and active notices', () => {
  const center = new NoticeCenter(new FakeTimers());
  for (const m of ['a', 'b', 'c']) center.show({ type: 'info', message: m, timeout: 0 });
  center.show({ type: 'info', message: 'd', key: 'k', timeout: 0 });
  center.closeKey('k');
  assert.ok(!center.hasKey('k'));
});

test('notices: an error becomes the last failure', () => {
  const center = new NoticeCenter(new FakeTimers());
  center.show({ type: 'error', message: '失败了' });
  assert.equal(center.lastFailure!.message, '失败了');
});
