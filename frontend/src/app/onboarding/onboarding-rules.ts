// The first run's rules: when the setup dialog and tour show, the stored progress, which
// setup steps apply, and where the tour's bubble goes.

export interface Progress {
  // True while the setup dialog runs, false once the tour has begun.
  preparing: boolean;
  setupStep: 0 | 1 | 2;
  index: 0 | 1 | 2;
}

export const lastStop = 2;

// The stored progress, or null when it is missing or not of the stored shape; a tour
// index above the last stop resumes at the last stop.
export function parseProgress(text: string | null): Progress | null {
  if (!text) return null;
  let value: any;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || typeof value.preparing !== 'boolean') return null;
  const { setupStep, index } = value;
  if (!Number.isInteger(setupStep) || setupStep < 0 || setupStep > 2) return null;
  if (!Number.isInteger(index) || index < 0 || index > 3) return null;
  return { preparing: value.preparing, setupStep, index: Math.min(index, lastStop) as Progress['index'] };
}

// Whether the first run shows: never for a self-test scenario or the appearance preview,
// always with "tour=1", else until it was finished or skipped once.
export function shouldShowOnboarding(search: string, seen: string | null): boolean {
  const query = new URLSearchParams(search);
  if (query.has('scenario') || query.get('appearance') === '1') return false;
  if (query.get('tour') === '1') return true;
  return seen !== 'true';
}

export interface SetupFacts {
  detection: 'unavailable' | 'failed' | 'none-installed' | 'found';
  preview: 'importable' | 'failed' | 'nothing';
  unmanagedInstalled: boolean;
}

// Step 1 (choose a client to install) shows only when detection could not help; step 2
// (import) only when there is something to import or to take into management, or the
// search failed.
export function setupSteps(facts: SetupFacts): number[] {
  const steps = [0];
  if (facts.detection !== 'found') steps.push(1);
  if (facts.preview !== 'nothing' || facts.unmanagedInstalled) steps.push(2);
  return steps;
}

export const leaveMs = 420;
export const firstLeaveMs = 320;
export const previewTimeoutMs = 1500;
export const findFrames = 40;

export interface BubblePlace {
  left: number;
  width: number;
  top: number | null;
  bottom: number | null;
  maxHeight: number;
  below: boolean;
}

// Below the element when there is more room there, else above; 16 px from the window's
// edges for a bubble 400 px wide (narrower windows narrow it), its height limited to the
// room on that side but never below 180 px.
export function placeBubble(
  target: { top: number; bottom: number; left: number; width: number } | null,
  viewport: { width: number; height: number },
  gap = 12,
): BubblePlace {
  const margin = 16;
  const width = Math.min(400, viewport.width - 2 * margin);
  if (!target) {
    return { left: (viewport.width - width) / 2, width, top: Math.max(margin, viewport.height / 2 - 120), bottom: null, maxHeight: Math.max(180, viewport.height - 2 * margin), below: true };
  }
  const roomBelow = viewport.height - target.bottom - gap - margin;
  const roomAbove = target.top - gap - margin;
  const below = roomBelow >= roomAbove;
  const centre = target.left + target.width / 2;
  const left = Math.min(Math.max(margin, centre - width / 2), viewport.width - margin - width);
  return below
    ? { left, width, top: target.bottom + gap, bottom: null, maxHeight: Math.max(180, roomBelow), below }
    : { left, width, top: null, bottom: viewport.height - target.top + gap, maxHeight: Math.max(180, roomAbove), below };
}
