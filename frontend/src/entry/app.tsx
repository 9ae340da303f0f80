// The entry script of every surface: the edit menu, the theme, then the surface's own
// component, loaded as a module of its own.
import { render, type ComponentType } from 'preact';

import { installEditMenu } from '../edit-menu/edit-menu';
import { loadLanguage } from '../i18n/language';
import { initTheme } from '../theme/theme';

installEditMenu();
initTheme();

const root = document.getElementById('root');
if (!root) throw new Error('root container missing');

render(<span class="sr-only">加载中…</span>, root);

const surface = root.dataset.surface;
const load: Promise<{ default: ComponentType }> =
  surface === 'tray'
    ? import('../surfaces/TrayMenu')
    : surface === 'recovery'
      ? import('../surfaces/StartupRecovery')
      : import('../app/App');
// The surface renders once its language's texts are in, both loaded side by side.
Promise.all([load, loadLanguage()]).then(([{ default: Surface }]) => render(<Surface />, root));
