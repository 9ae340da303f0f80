// The Claude panel of the Models page: the model service, the four model slots and the
// synchronisation with Claude Desktop.
import { useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { classifyFailure, translateGuidance } from '../classify';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import { Picker, Row, Switch, type PickerItem } from '../ui';
import { connectionItems, connectionsOf, modelNeedsConversion, selectedFor } from './models-rules';
import type { useServiceSwitch } from './service-switch';
import { ModelListSignIn } from './ModelListSignIn';
import { useModelList } from './use-model-list';

const slots = [
  ['fable', 'Fable'],
  ['opus', 'Opus'],
  ['sonnet', 'Sonnet'],
  ['haiku', 'Haiku'],
] as const;
type Slot = (typeof slots)[number][0];

export const officialValue = '__official__';

export function ClaudePanel({ switcher }: { switcher: ReturnType<typeof useServiceSwitch> }) {
  const services = useServices();
  const { bridge, store, notices } = services;
  const { providers, claudeModels, claudeDesktopSync } = useStoreState();
  const connections = connectionsOf(providers);
  const selected = selectedFor(providers, 'claude');
  const list = useModelList(selected ? { method: 'fetchProviderModels', providerId: selected } : null);
  const [savingSlot, setSavingSlot] = useState<Slot | null>(null);
  const [syncBusy, setSyncBusy] = useState(false);
  const shown = switcher.pending !== undefined ? switcher.pending : selected;

  const items: PickerItem[] = [
    { value: officialValue, label: t('Claude 官方登录'), hint: t('不经过模型服务') },
    ...connectionItems('claude', connections, t('需 Trace'), t('此模型与 Claude 使用的协议不同，需要开启 Trace 在本地转换请求。')),
  ];

  const chooseService = (value: string) => {
    switcher.switchTo(value === officialValue ? null : value, { listState: () => (list.state === 'failed' ? 'failed' : list.state === 'ready' ? 'ready' : 'loading') });
  };

  const mapping: Record<Slot, string> = { fable: '', opus: '', sonnet: '', haiku: '' };
  for (const [slot] of slots) if (typeof claudeModels?.[slot] === 'string') mapping[slot] = claudeModels[slot];

  const saveSlot = async (slot: Slot, model: string) => {
    if (savingSlot) return;
    setSavingSlot(slot);
    const sequence = store.nextSequence();
    try {
      const answer = await bridge.updateClaudeModels({ expectedProviderId: selected, ...mapping, [slot]: model });
      store.write({ claudeModels: answer }, sequence);
      notices.show({ type: 'success', message: t('Claude 模型已保存') });
    } catch (error) {
      notices.show(classifyFailure(error, '保存 Claude 模型'));
    } finally {
      setSavingSlot(null);
    }
  };

  const modelItems = (current: string): PickerItem[] => {
    const out: PickerItem[] = list.entries.map((entry) => {
      const item: PickerItem = { value: entry.id, label: entry.id };
      if (modelNeedsConversion('claude', entry)) {
        item.badge = t('需 Trace');
        item.badgeTitle = t('此模型与 Claude 使用的协议不同，需要开启 Trace 在本地转换请求。');
      }
      return item;
    });
    if (current && !out.some((i) => i.value === current)) {
      out.unshift({ value: current, label: current, badge: t('不在目录'), badgeTitle: t('保留已选择的模型') });
    }
    return out;
  };

  const syncOn = claudeDesktopSync?.enabled === true;
  const toggleSync = async (next: boolean) => {
    setSyncBusy(true);
    const sequence = store.nextSequence();
    try {
      const answer = await bridge.updateClaudeDesktopSync(next);
      store.write({ claudeDesktopSync: answer }, sequence);
      if (typeof answer?.warning === 'string' && answer.warning) {
        notices.show({ type: 'warning', message: t('无法更新 Claude Desktop 同步设置'), description: answer.detail ?? answer.warning });
      } else {
        notices.show({ type: 'success', message: t(next ? '已开启 Desktop 同步，正在后台应用' : '已关闭 Desktop 同步') });
      }
    } catch (error) {
      showFailure(notices, '无法更新 Claude Desktop 同步设置', error);
    } finally {
      setSyncBusy(false);
    }
  };

  return (
    <section class="panel" aria-label="Claude">
      <Row title={t('模型服务')} description={t('Claude Code 使用的服务；第三方服务会写入 Claude 的配置。')}>
        <div class="control-wide" id="modelServiceSwitch">
          <Picker
            items={items}
            value={shown === null ? officialValue : shown ?? officialValue}
            onChange={chooseService}
            searchLabel={t('搜索{0}', t('模型服务'))}
            placeholder={t('选择模型服务')}
            disabled={switcher.busy}
            busy={switcher.busy}
          />
        </div>
      </Row>
      {selected && (
        <div class="slots">
          <div class="slots-header">
            <h2 class="section-title">{t('模型')}</h2>
            <button type="button" class="button small quiet" disabled={list.state === 'loading'} onClick={() => list.reload(true)}>
              {list.state === 'loading' ? t('加载中…') : t('刷新列表')}
            </button>
          </div>
          {list.state === 'failed' && list.signedOut && <ModelListSignIn list={list} />}
      {list.state === 'failed' && !list.signedOut && (
            <p class="inline-error">
              {t('模型列表读取失败')}
              {list.error ? `${t('：')}${translateGuidance(list.error, t)}` : ''}{' '}
              <button type="button" class="link-button" onClick={() => list.reload(false)}>
                {t('重试')}
              </button>
            </p>
          )}
          <div class="slot-grid">
            {slots.map(([slot, label]) => (
              <div class="slot" key={slot}>
                <span class="slot-label">{label}</span>
                <Picker
                  items={modelItems(mapping[slot])}
                  value={mapping[slot] || null}
                  onChange={(model) => saveSlot(slot, model)}
                  searchLabel={t('搜索{0}', label)}
                  placeholder={t('选择模型')}
                  disabled={savingSlot !== null || switcher.busy}
                  busy={savingSlot === slot}
                />
              </div>
            ))}
          </div>
        </div>
      )}
      <Row title={t('同步配置到 Desktop 版本')} description={t('把所选服务与模型同步到 Claude Desktop 的第三方配置。')}>
        <Switch label={t('同步配置到 Desktop 版本')} checked={syncOn} onChange={toggleSync} disabled={syncBusy} busy={syncBusy} />
      </Row>
    </section>
  );
}
