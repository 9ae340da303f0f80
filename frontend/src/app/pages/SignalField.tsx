// The Trace page's background: a quiet field of dots ("classic"), nothing ("clean") or
// the user's image with an overlay ("custom"). Ripples ("tsy:field-ripple") spread from a
// point of the field.
import { useEffect, useRef } from 'preact/hooks';

interface Ripple {
  x: number;
  y: number;
  start: number;
  duration: number;
}

const spacing = 22;

export function SignalField({ skin, live, active }: { skin: string; live: boolean; active: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const ripples = useRef<Ripple[]>([]);
  const liveRef = useRef(live);
  liveRef.current = live;

  useEffect(() => {
    const onRipple = (event: Event) => {
      const detail = (event as CustomEvent).detail ?? {};
      const box = canvas.current?.getBoundingClientRect();
      if (!box || typeof detail.x !== 'number' || typeof detail.y !== 'number') return;
      ripples.current.push({
        x: detail.x - box.left,
        y: detail.y - box.top,
        start: performance.now(),
        duration: detail.soft ? 2600 : 1800,
      });
      if (ripples.current.length > 6) ripples.current.shift();
    };
    document.addEventListener('tsy:field-ripple', onRipple);
    return () => document.removeEventListener('tsy:field-ripple', onRipple);
  }, []);

  useEffect(() => {
    const element = canvas.current;
    if (!element || skin !== 'classic' || !active) return;
    const reduced = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    let frame = 0;
    let last = 0;
    let stopped = false;
    const draw = (now: number) => {
      if (stopped) return;
      frame = requestAnimationFrame(draw);
      // About 24 frames a second is enough for a slow field and keeps the load low.
      if (now - last < 40) return;
      last = now;
      if (document.visibilityState !== 'visible') return;
      const ratio = window.devicePixelRatio || 1;
      const width = element.clientWidth;
      const height = element.clientHeight;
      if (width === 0 || height === 0) return;
      if (element.width !== Math.round(width * ratio) || element.height !== Math.round(height * ratio)) {
        element.width = Math.round(width * ratio);
        element.height = Math.round(height * ratio);
      }
      const g = element.getContext('2d');
      if (!g) return;
      g.setTransform(ratio, 0, 0, ratio, 0, 0);
      g.clearRect(0, 0, width, height);
      const style = getComputedStyle(element);
      const dot = style.getPropertyValue('--field-dot').trim() || 'rgba(120,140,140,0.35)';
      const accent = style.getPropertyValue('--field-accent').trim() || 'rgba(15,138,128,0.8)';
      const t = reduced ? 0 : now / 1000;
      ripples.current = ripples.current.filter((r) => now - r.start < r.duration);
      const liveNow = liveRef.current;
      for (let y = spacing / 2; y < height; y += spacing) {
        for (let x = spacing / 2; x < width; x += spacing) {
          // A slow swell across the field while tracing runs.
          let lift = liveNow ? 0.5 + 0.5 * Math.sin(t * 1.3 + x * 0.018 + y * 0.011) : 0.2;
          for (const r of ripples.current) {
            const age = (now - r.start) / r.duration;
            const radius = age * Math.max(width, height) * 0.9;
            const distance = Math.hypot(x - r.x, y - r.y);
            const band = Math.abs(distance - radius);
            if (band < 36) lift = Math.max(lift, (1 - band / 36) * (1 - age));
          }
          const size = 1 + lift * 1.4;
          g.fillStyle = lift > 0.62 ? accent : dot;
          g.globalAlpha = 0.35 + lift * 0.5;
          g.beginPath();
          g.arc(x, y, size, 0, Math.PI * 2);
          g.fill();
        }
      }
      g.globalAlpha = 1;
    };
    frame = requestAnimationFrame(draw);
    return () => {
      stopped = true;
      cancelAnimationFrame(frame);
    };
  }, [skin, active]);

  return <canvas class="signal-field" ref={canvas} aria-hidden="true" hidden={skin !== 'classic'} />;
}

// Sends a ripple from the pointer, or from the centre of the element for a key press.
export function rippleFrom(event: MouseEvent | KeyboardEvent, element: Element | null) {
  let x: number;
  let y: number;
  if (event instanceof MouseEvent && (event.clientX !== 0 || event.clientY !== 0)) {
    x = event.clientX;
    y = event.clientY;
  } else {
    const box = element?.getBoundingClientRect();
    if (!box) return;
    x = box.left + box.width / 2;
    y = box.top + box.height / 2;
  }
  document.dispatchEvent(new CustomEvent('tsy:field-ripple', { detail: { x, y, soft: false } }));
}
