import assert from 'node:assert/strict';
import { test } from 'node:test';

import { compactTokens, fullTokens, usd, widthClass } from '../../../frontend/src/app/format';
import { capacityWarningKey, dropStaleNotice, unsilencedHistoryProviders } from '../../../frontend/src/app/shell-rules';
import { editItems } from '../../../frontend/src/edit-menu/edit-menu';
import { effectiveTheme, parsePreference } from '../../../frontend/src/theme/theme';

const gib = 1024 ** 3;

test('format: token counts in full and compact', () => {
  assert.equal(fullTokens(1234567, 'en'), '1,234,567');
  for (const [value, text] of [[1234567, '1.23M'], [999, '999'], [1000, '1K'], [1250, '1.3K'], [2_000_000_000, '2B'], [1_500_000, '1.5M']] as const) {
    assert.equal(compactTokens(value), text, String(value));
  }
});

test('format: costs', () => {
  for (const [value, text] of [[0.5, '$0.5'], [12.3456, '$12.35'], [250.4, '$250'], [0.000123456789, '$0.000123457'], [0, '$0.0000']] as const) {
    assert.equal(usd(value), text, String(value));
  }
});

test('format: width classes', () => {
  assert.equal(widthClass('1234567890123456'), 'extra-wide');
  assert.equal(widthClass('123456789012'), 'wide');
  assert.equal(widthClass('12345678901'), 'normal');
});

test('capacity: 1.5 GiB against the default limit warns once per root and limit; 0 never', () => {
  const runtime = { traceRoot: '/t', traceStorageBytes: 1.5 * gib, traceAutoCleanup: false };
  assert.equal(capacityWarningKey(runtime), '/t:1');
  assert.equal(capacityWarningKey({ ...runtime, traceWarningGB: 0 }), null);
  assert.equal(capacityWarningKey({ ...runtime, traceAutoCleanup: true }), null);
  assert.equal(capacityWarningKey({ ...runtime, traceWarningGB: 2 }), null);
  assert.equal(capacityWarningKey({ ...runtime, traceStorageBytes: gib }), null);
});

test('pushed notices: an older one that contradicts the stored tracing state is dropped', () => {
  const runtime = { revision: 7, tracingEnabled: true };
  assert.ok(dropStaleNotice({ runtimeRevision: 6, tracingEnabled: false }, runtime));
  assert.ok(!dropStaleNotice({ runtimeRevision: 6, tracingEnabled: true }, runtime));
  assert.ok(!dropStaleNotice({ runtimeRevision: 7, tracingEnabled: false }, runtime));
  assert.ok(dropStaleNotice({ runtimeRevision: 6 }, { ...runtime, traceTransition: 'stopping' }));
  assert.ok(!dropStaleNotice({ message: 'x' }, runtime));
});

test('missing history: silenced names are left out', () => {
  assert.deepEqual(unsilencedHistoryProviders({ missingCodexHistoryProviders: ['a', 'b', 3] }, ['b']), ['a']);
  assert.deepEqual(unsilencedHistoryProviders({}, []), []);
});

test('edit menu: a password field with a selection offers only paste and select all', () => {
  const field = {} as HTMLInputElement;
  assert.deepEqual(editItems({ field, isPassword: true, enabled: true, writable: true, selectedText: 'abc' }), ['paste', 'selectAll']);
  assert.deepEqual(editItems({ field, isPassword: false, enabled: true, writable: true, selectedText: 'abc' }), ['copy', 'cut', 'paste', 'selectAll']);
  assert.deepEqual(editItems({ field, isPassword: false, enabled: true, writable: false, selectedText: 'abc' }), ['copy', 'selectAll']);
  assert.deepEqual(editItems({ field: null, isPassword: false, enabled: false, writable: false, selectedText: 'abc' }), ['copy']);
  assert.deepEqual(editItems({ field: null, isPassword: false, enabled: false, writable: false, selectedText: '' }), []);
});

test('theme: stored values and the system preference', () => {
  assert.equal(effectiveTheme(parsePreference('system'), true), 'night');
  assert.equal(effectiveTheme(parsePreference('system'), false), 'day');
  assert.equal(effectiveTheme(parsePreference('dusk'), true), 'day');
  assert.equal(effectiveTheme(parsePreference(null), true), 'day');
  assert.equal(effectiveTheme(parsePreference('night'), false), 'night');
});
