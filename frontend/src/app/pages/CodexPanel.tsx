// The ChatGPT panel of the Models page: the model service, the default model, the
// official account's usage and the enhancements.
import { useEffect, useState } from 'preact/hooks';

import { currentLanguage, t } from '../../i18n/language';
import { classifyFailure, translateGuidance } from '../classify';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import { Picker, Row, Spinner, Switch, type PickerItem } from '../ui';
import { officialValue } from './ClaudePanel';
import {
  connectionItems,
  connectionsOf,
  isOfficialChatgptAccount,
  modelNeedsConversion,
  selectedFor,
  usageWindows,
} from './models-rules';
import type { useServiceSwitch } from './service-switch';
import { ModelListSignIn } from './ModelListSignIn';
import { useModelList } from './use-model-list';

function resetText(seconds: number | null): string {
  if (seconds === null) return '';
  const date = new Date(seconds * 1000);
  return date.toLocaleString(currentLanguage(), { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function CodexPanel({ switcher }: { switcher: ReturnType<typeof useServiceSwitch> }) {
  const services = useServices();
  const { bridge, store, notices, dialogs } = services;
  const { providers, codexConfig, codexEnhancements, runtime } = useStoreState();
  const connections = connectionsOf(providers);
  const selected = selectedFor(providers, 'codex');
  const connection = connections.find((c) => c.id === selected);
  const list = useModelList({ method: 'fetchModels', providerId: selected });
  const [savingModel, setSavingModel] = useState(false);
  const [enhancing, setEnhancing] = useState(false);
  const [account, setAccount] = useState<any>(null);
  const [accountError, setAccountError] = useState<string | null>(null);
  const [accountBusy, setAccountBusy] = useState(false);
  const shown = switcher.pending !== undefined ? switcher.pending : selected;
  const external = codexConfig?.configOwnership === 'external';
  const showUsage = !selected || isOfficialChatgptAccount(connection);

  const items: PickerItem[] = [
    { value: officialValue, label: t('ChatGPT 官方登录'), hint: t('不经过模型服务') },
    ...connectionItems('codex', connections, t('需 Trace'), t('所选服务需要开启 Trace 后通过 Gateway 转发。')),
  ];

  const readAccount = async (refresh: boolean) => {
    if (typeof bridge.getOfficialChatgptAccount !== 'function') return;
    setAccountBusy(true);
    try {
      setAccount(await bridge.getOfficialChatgptAccount(refresh ? { refresh: true } : undefined));
      setAccountError(null);
    } catch (error) {
      setAccountError(classifyFailure(error, '读取官方额度').description ?? null);
    } finally {
      setAccountBusy(false);
    }
  };
  useEffect(() => {
    if (showUsage) readAccount(false);
  }, [showUsage]);

  const chooseService = (value: string) =>
    switcher.switchTo(value === officialValue ? null : value, {
      listState: () => (list.state === 'failed' ? 'failed' : list.state === 'ready' ? 'ready' : 'loading'),
    });

  const currentModel: string = selected
    ? String(codexConfig?.compatible?.model ?? connection?.codexModel ?? '')
    : String(codexConfig?.officialModel ?? '');

  const saveModel = async (model: string) => {
    if (savingModel) return;
    setSavingModel(true);
    const entry = list.entries.find((e) => e.id === model);
    const contextWindow = entry?.contextWindow ?? null;
    const sequence = store.nextSequence();
    const retry = () => saveModel(model);
    try {
      const answer = await bridge.updateCodexConfig({
        expectedProviderId: selected,
        mode: selected ? 'compatible' : 'official',
        officialModel: selected ? undefined : model,
        compatibleModel: selected ? model : undefined,
        compatibleBaseUrl: connection?.baseUrl,
        compatibleBearerToken: connection?.bearerToken,
        modelContextWindow: contextWindow,
      });
      store.write({ codexConfig: answer }, sequence);
      store.runLoad('加载模型服务列表');
      const readBack = selected ? answer?.compatible?.model : answer?.officialModel;
      const windowBack = answer?.modelContextWindow ?? null;
      if (readBack !== model || (windowBack ?? null) !== (contextWindow ?? null)) {
        notices.show({
          type: 'error',
          message: t('ChatGPT 模型未完全写入，选择已保留'),
          description: t('模型回读与选择不一致，请重试保存'),
          button: { label: '重试', run: retry },
        });
        return;
      }
      notices.show({
        type: answer?.traceRequired ? 'info' : 'success',
        message: t('默认模型已保存'),
        description: typeof answer?.warning === 'string' ? t(answer.warning) : undefined,
      });
    } catch (error) {
      notices.show({
        ...classifyFailure(error, '保存 ChatGPT 模型'),
        message: t('ChatGPT 模型未完全写入，选择已保留'),
        button: { label: '重试', run: retry },
      });
    } finally {
      setSavingModel(false);
    }
  };

  const modelItems = (): PickerItem[] => {
    const out: PickerItem[] = list.entries.map((entry) => {
      const item: PickerItem = { value: entry.id, label: entry.id };
      if (selected && modelNeedsConversion('codex', entry)) {
        item.badge = t('需 Trace');
        item.badgeTitle = t('所选服务需要开启 Trace 后通过 Gateway 转发。');
      }
      return item;
    });
    if (currentModel && !out.some((i) => i.value === currentModel)) {
      out.unshift({ value: currentModel, label: currentModel, badge: t('不在目录'), badgeTitle: t('保留已选择的模型') });
    }
    return out;
  };

  const setEnhancement = async (key: 'preserveOfficialLogin' | 'unifySessionHistory', value: boolean) => {
    if (enhancing) return;
    let usageOnly = false;
    if (key === 'preserveOfficialLogin' && value && runtime?.tracingEnabled !== true) {
      const answer = await dialogs.confirm({
        title: '保留官方登录并开启 Trace？',
        body: t('保留官方登录时，第三方服务的请求需要通过 Trace 转发。可以只记录用量，不保存请求内容。'),
        confirmLabel: '保留并开启 Trace',
        option: '仅记录用量',
      });
      if (!answer.confirmed) return;
      usageOnly = answer.option;
    }
    setEnhancing(true);
    const sequence = store.nextSequence();
    try {
      const argument: Record<string, boolean> = { [key]: value };
      if (key === 'unifySessionHistory') argument[value ? 'migrateExisting' : 'restoreExisting'] = true;
      const answer = await bridge.updateCodexEnhancements(argument);
      store.write({ codexEnhancements: answer }, sequence);
      store.runLoad('加载 ChatGPT 配置');
      if (key === 'preserveOfficialLogin' && value && runtime?.tracingEnabled !== true) {
        if (usageOnly) {
          const policy = store.nextSequence();
          const state = await bridge.setTraceStoragePolicy({ usageOnly: true });
          if (state?.readiness) store.write({ runtime: state }, policy);
        }
        window.dispatchEvent(new CustomEvent('tessary:trace-action', { detail: true }));
      }
      notices.show({ type: 'success', message: t('增强设置已保存') });
    } catch (error) {
      notices.show(classifyFailure(error, '保存增强设置'));
    } finally {
      setEnhancing(false);
    }
  };

  const takeOverCurrent = () => switcher.switchTo(selected, { takeOver: false });
  const windows = usageWindows(account);

  return (
    <section class="panel" aria-label="ChatGPT">
      <Row title={t('模型服务')} description={t('ChatGPT / Codex 使用的服务；第三方服务会写入 Codex 的配置。')}>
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
      {external && (
        <div class="callout warning">
          <span>{t('检测到外部连接配置')}</span>
          <button type="button" class="button small" onClick={takeOverCurrent} disabled={switcher.busy}>
            {t('接管当前服务')}
          </button>
        </div>
      )}
      <Row title={t('默认模型')} description={selected ? t('新会话默认使用的模型。') : t('官方登录下新会话默认使用的模型。')}>
        <div class="control-wide">
          <Picker
            items={modelItems()}
            value={currentModel || null}
            onChange={saveModel}
            searchLabel={t('搜索{0}', t('默认模型'))}
            placeholder={list.state === 'loading' ? t('加载中…') : t('选择模型')}
            disabled={savingModel || switcher.busy}
            busy={savingModel || list.state === 'loading'}
          />
        </div>
      </Row>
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
      {showUsage && (
        <div class="usage-box">
          <div class="usage-header">
            <h2 class="section-title">{t('官方账号额度')}</h2>
            <button type="button" class="button small quiet" onClick={() => readAccount(true)} disabled={accountBusy}>
              {accountBusy ? <Spinner /> : null} {t('刷新额度')}
            </button>
          </div>
          {accountError ? (
            <p class="muted">{translateGuidance(accountError, t)}</p>
          ) : windows.length === 0 ? (
            <p class="muted">{typeof account?.quotaError === 'string' ? t(account.quotaError) : t('暂无额度信息')}</p>
          ) : (
            <div class="usage-windows">
              {windows.map((w) => (
                <div class="usage-window" key={w.label}>
                  <div class="usage-line">
                    <span>{t(w.label)}</span>
                    <span class="mono">{w.remaining === null ? '—' : `${Math.round(w.remaining)}%`}</span>
                  </div>
                  <div class="meter" aria-hidden="true">
                    <span style={{ width: `${Math.max(0, Math.min(100, w.remaining ?? 0))}%` }} />
                  </div>
                  {w.resetsAt !== null && <span class="muted small-text">{t('重置于 {0}', resetText(w.resetsAt))}</span>}
                </div>
              ))}
            </div>
          )}
        </div>
      )}
      <Row title={t('保留官方登录')} description={t('使用第三方服务时保留 ChatGPT 的官方登录，第三方请求经 Trace 转发。')}>
        <Switch
          label={t('保留官方登录')}
          checked={codexEnhancements?.preserveOfficialLogin === true}
          onChange={(v) => setEnhancement('preserveOfficialLogin', v)}
          disabled={enhancing}
        />
      </Row>
      <Row title={t('管理会话历史')} description={t('切换服务后仍能在同一列表中看到所有会话。')}>
        <Switch
          label={t('管理会话历史')}
          checked={codexEnhancements?.unifySessionHistory === true}
          onChange={(v) => setEnhancement('unifySessionHistory', v)}
          disabled={enhancing}
        />
      </Row>
    </section>
  );
}
