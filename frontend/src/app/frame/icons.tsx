// The frame's line icons.
const icon = (path: string) => () => (
  <svg class="icon" viewBox="0 0 24 24" aria-hidden="true">
    <path d={path} />
  </svg>
);

export const TraceIcon = icon('M3 12h4l2-6 4 12 2-6h6');
export const ModelsIcon = icon('M12 3l8 4.5v9L12 21l-8-4.5v-9zM12 12l8-4.5M12 12v9M12 12L4 7.5');
export const DashboardIcon = icon('M4 4h7v7H4zM13 4h7v4h-7zM13 10h7v10h-7zM4 13h7v7H4z');
export const SettingsIcon = icon('M12 9a3 3 0 100 6 3 3 0 000-6zM19 12l2-1-1-3-2 .5-1.5-1.5.5-2-3-1-1 2h-2L9 4 6 5l.5 2L5 8.5 3 8l-1 3 2 1v0l-2 1 1 3 2-.5L6.5 17 6 19l3 1 1-2h2l1 2 3-1-.5-2 1.5-1.5 2 .5 1-3z');
export const CollapseIcon = icon('M15 6l-6 6 6 6');
export const ExpandIcon = icon('M9 6l6 6-6 6');
export const ArrowUpIcon = icon('M12 19V5M6 11l6-6 6 6');
export const CheckIcon = icon('M5 12.5l4.5 4.5L19 7');
