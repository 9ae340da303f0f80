// The dialogs any part of the application can open by an event: the configuration
// dialog, a connection's editor, the backups and "诊断与修复". They live beside the
// pages so that a hidden page never hides them.
import { useEffect, useState } from 'preact/hooks';

import { navigate } from '../context';
import { BackupsDialog } from './BackupsDialog';
import { ConfigurationDialog, configurationTabs, type ConfigurationTab } from './ConfigurationDialog';
import { ProviderEditor, type EditorTarget } from './ProviderEditor';
import { RepairDialog } from './RepairDialog';

export function GlobalDialogs() {
  const [configuration, setConfiguration] = useState<{ tab: ConfigurationTab; trigger: Element | null } | null>(null);
  const [editor, setEditor] = useState<EditorTarget | null>(null);
  const [backups, setBackups] = useState<{ path: string | null } | null>(null);
  const [repair, setRepair] = useState(false);

  useEffect(() => {
    const on = (name: string, handler: (detail: any) => void) => {
      const listener = (event: Event) => handler((event as CustomEvent).detail);
      window.addEventListener(name, listener);
      return () => window.removeEventListener(name, listener);
    };
    const removers = [
      on('tessary:open-configuration', (detail) => {
        const tab = configurationTabs.includes(detail?.tab) ? detail.tab : 'services';
        setConfiguration({ tab, trigger: detail?.trigger ?? null });
      }),
      on('tessary:open-provider-editor', (detail) => setEditor(detail && typeof detail === 'object' ? detail : {})),
      on('tessary:open-provider-settings', (detail) => {
        navigate('settings');
        if (typeof detail === 'string') setEditor({ connectionId: detail });
      }),
      on('tessary:open-backups', (detail) => {
        navigate('settings');
        setBackups({ path: typeof detail === 'string' ? detail : null });
      }),
      on('tessary:open-repair', () => {
        navigate('settings');
        setRepair(true);
      }),
    ];
    return () => removers.forEach((remove) => remove());
  }, []);

  return (
    <>
      {configuration && (
        <ConfigurationDialog
          key={configuration.tab}
          tab={configuration.tab}
          onClose={() => {
            const trigger = configuration.trigger as HTMLElement | null;
            setConfiguration(null);
            trigger?.focus?.();
          }}
        />
      )}
      {editor && <ProviderEditor key={`${editor.connectionId ?? ''}:${editor.presetId ?? ''}`} target={editor} onClose={() => setEditor(null)} />}
      {backups && <BackupsDialog selectedPath={backups.path} onClose={() => setBackups(null)} />}
      {repair && <RepairDialog onClose={() => setRepair(false)} />}
    </>
  );
}
