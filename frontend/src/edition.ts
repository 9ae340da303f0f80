// The keys under which the front end keeps its preferences in the page's web storage.
// The pre-paint script of the pages reads the same table from edition-bootstrap.js.
export const storageKeys = {
  theme: 'tessary.theme',
  language: 'tessary.language',
  sidebar: 'tessary.sidebar',
  onboarding: 'tessary.onboardingSeen',
  onboardingProgress: 'tessary.onboardingProgress.v1',
} as const;

export const settingsSectionKey = (section: string) => `tessary:settings:${section}:expanded:v1`;
export const missingHistoryKey = (configPath: string) => `tsy.missingHistoryProviders.${configPath}`;
