// The stage: the three pages, all mounted; only the current one is shown and interactive.
import type { PageId } from '../context';
import { ModelsPage } from '../pages/ModelsPage';
import { SettingsPage } from '../pages/SettingsPage';
import { SignalPage } from '../pages/SignalPage';

const pages: [PageId, (props: { current: boolean }) => preact.JSX.Element][] = [
  ['signal', SignalPage],
  ['models', ModelsPage],
  ['settings', SettingsPage],
];

export function Stage({ page }: { page: PageId }) {
  return (
    <main class="stage">
      {pages.map(([id, Page]) => (
        <section key={id} id={`page-${id}`} class="page" data-current={page === id ? 'true' : 'false'} hidden={page !== id} inert={page !== id}>
          <Page current={page === id} />
        </section>
      ))}
    </main>
  );
}
