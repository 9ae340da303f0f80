// Number formats of the interface.
const trimZeros = (text: string) => (text.includes('.') ? text.replace(/0+$/, '').replace(/\.$/, '') : text);

// "K" from a thousand (one decimal), "M" from a million and "B" from a billion (two
// decimals), trailing zeros dropped.
export function compactTokens(value: number): string {
  const abs = Math.abs(value);
  if (abs >= 1e9) return trimZeros((value / 1e9).toFixed(2)) + 'B';
  if (abs >= 1e6) return trimZeros((value / 1e6).toFixed(2)) + 'M';
  if (abs >= 1e3) return trimZeros((value / 1e3).toFixed(1)) + 'K';
  return String(Math.round(value));
}

export function fullTokens(value: number, locale: string): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(value);
}

// "$" and the amount: six significant digits below $1 (above 0), two decimals from $1,
// none from $100, otherwise four decimals.
export function usd(amount: number): string {
  let text: string;
  if (amount >= 100) text = Math.round(amount).toString();
  else if (amount >= 1) text = amount.toFixed(2);
  else if (amount > 0) text = trimZeros(amount.toPrecision(6));
  else text = amount.toFixed(4);
  return '$' + text;
}

// The width class of a readout value by its length.
export function widthClass(text: string): 'extra-wide' | 'wide' | 'normal' {
  if (text.length >= 16) return 'extra-wide';
  if (text.length >= 12) return 'wide';
  return 'normal';
}

export const gib = 1024 ** 3;
