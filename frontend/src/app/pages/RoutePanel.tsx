// The panel of a configurable client other than ChatGPT and Claude: its route to a model
// service and model, and for a client connected by hand the entry address and key.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { clientEntry, clientLabel, isManualClient, manualEntryAddress } from '../catalogs';
import { classifyFailure, translateGuidance } from '../classify';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import { Picker, Row, Spinner, type PickerItem } from '../ui';
import { connectionsOf, hostOf, routeSavedMessage, takeoverBody } from './models-rules';
import { ModelListSignIn } from './ModelListSignIn';
import { useModelList } from './use-model-list';

// The key a client connected by hand presents to the local gateway. The gateway does
// not check it: it is a placeholder the clients' forms require, not a credential.
export const gatewayEntryKey = 'qon-brel';

export function RoutePanel({ client, current }: { client: string; current: boolean }) {
  const { bridge, notices, dialogs } = useServices();
  const { providers, runtime } = useStoreState();
  const [status, setStatus] = useState<any>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [choice, setChoice] = useState<{ providerId: string | null; model: string | null }>({ providerId: null, model: null });
  const [saving, setSaving] = useState(false);
  const [typed, setTyped] = useState('');
  const generation = useRef(0);
  const connections = connectionsOf(providers);
  const list = useModelList(choice.providerId ? { method: 'fetchProviderModels', providerId: choice.providerId } : null);
  const manual = isManualClient(client);
  const tracing = runtime?.tracingEnabled === true;

  const readRoute = async (): Promise<any> => {
    const mine = ++generation.current;
    try {
      const answer = await bridge.getClientRoute(client);
      if (mine !== generation.current) return null;
      setStatus(answer);
      setStatusError(null);
      return answer;
    } catch (error) {
      if (mine === generation.current) setStatusError(classifyFailure(error, '客户端配置读取').description ?? '');
      return null;
    }
  };

  useEffect(() => {
    if (!current) return;
    readRoute().then((answer) => {
      if (answer) setChoice({ providerId: answer.providerId ?? null, model: answer.model ?? null });
    });
  }, [client, current]);

  // A new service keeps the model when its list has it, else takes the list's first.
  useEffect(() => {
    if (list.state !== 'ready' || !choice.providerId || choice.providerId === status?.providerId) return;
    if (choice.model && list.entries.some((e) => e.id === choice.model)) return;
    const first = list.entries[0]?.id;
    if (first) save(choice.providerId, first);
  }, [list.state, choice.providerId]);

  const save = async (providerId: string, model: string) => {
    if (saving) return;
    const previous = { providerId: status?.providerId ?? null, model: status?.model ?? null };
    setChoice({ providerId, model });
    setSaving(true);
    try {
      const fresh = await bridge.getClientRoute(client);
      let takeoverConfirmed = false;
      if (fresh?.requiresTakeover) {
        const { confirmed } = await dialogs.confirm({
          title: t('接管 {0} 的模型连接', clientLabel(client)),
          body: t(takeoverBody(client)),
          confirmLabel: '接管',
          cancelLabel: '取消',
        });
        if (!confirmed) {
          setChoice(previous);
          return;
        }
        takeoverConfirmed = true;
      }
      const answer = await bridge.setClientRoute({ client, providerId, model, configDigest: fresh?.configDigest ?? null, takeoverConfirmed });
      setStatus(answer);
      setChoice({ providerId: answer?.providerId ?? providerId, model: answer?.model ?? model });
      notices.show({ type: 'success', message: t(routeSavedMessage(client, answer?.automatic !== false, tracing)) });
    } catch (error) {
      setChoice(previous);
      notices.show(classifyFailure(error, '保存客户端模型'));
    } finally {
      setSaving(false);
    }
  };

  const serviceItems: PickerItem[] = connections.map((c) => ({ value: c.id, label: c.displayName, hint: c.accountLabel || hostOf(c.baseUrl) }));
  const modelItems: PickerItem[] = list.entries.map((e) => ({ value: e.id, label: e.id }));
  if (choice.model && !modelItems.some((i) => i.value === choice.model)) {
    modelItems.unshift({ value: choice.model, label: choice.model, badge: t('不在目录'), badgeTitle: t('保留已选择的模型') });
  }

  const address = manualEntryAddress(runtime?.localBaseUrl ?? status?.baseUrl, client);
  const copy = async (text: string) => {
    try {
      await bridge.copyText(text);
      notices.show({ type: 'success', message: t('已复制') });
    } catch (error) {
      showFailure(notices, '复制失败', error);
    }
  };
  const openLink = (key: string) => {
    Promise.resolve(bridge.openSetupWebsite(key)).catch((error: unknown) => showFailure(notices, '无法打开网页', error));
  };

  if (client === 'cursor') {
    return (
      <section class="panel">
        <p class="callout">{t('Cursor CLI 暂不支持自动接管')}</p>
        <div class="button-row">
          <button type="button" class="button small" onClick={() => openLink('download-cursor')}>
            {clientEntry('cursor')?.downloadLabel ?? 'Cursor'}
          </button>
          <button type="button" class="button small" onClick={() => openLink('download-cursor-cli')}>
            Cursor CLI
          </button>
        </div>
      </section>
    );
  }

  return (
    <section class="panel" aria-label={clientLabel(client)}>
      {statusError !== null && (
        <p class="inline-error">
          {t('客户端配置读取失败')}
          {statusError ? `${t('：')}${statusError}` : ''}{' '}
          <button type="button" class="link-button" onClick={() => readRoute()}>
            {t('重试')}
          </button>
        </p>
      )}
      <Row title={t('模型服务')} description={t('此客户端的请求经 Gateway 转发到所选服务。')}>
        <div class="control-wide" id="modelServiceSwitch">
          <Picker
            items={serviceItems}
            value={choice.providerId}
            onChange={(providerId) => setChoice({ providerId, model: choice.model })}
            searchLabel={t('搜索{0}', t('模型服务'))}
            placeholder={connections.length === 0 ? t('先在设置中添加模型服务') : t('选择模型服务')}
            disabled={saving || connections.length === 0}
            busy={saving}
          />
        </div>
      </Row>
      <Row title={t('模型')}>
        <div class="control-wide">
          <Picker
            items={modelItems}
            value={choice.model}
            onChange={(model) => choice.providerId && save(choice.providerId, model)}
            searchLabel={t('搜索{0}', t('模型'))}
            placeholder={list.state === 'loading' ? t('加载中…') : t('选择模型')}
            disabled={saving || !choice.providerId}
            busy={list.state === 'loading'}
          />
        </div>
      </Row>
      {list.state === 'failed' && list.signedOut && <ModelListSignIn list={list} />}
      {list.state === 'failed' && !list.signedOut && (
        <div class="inline-error">
          <span>
            {t('模型列表读取失败')}
            {list.error ? `${t('：')}${translateGuidance(list.error, t)}` : ''}
          </span>{' '}
          <button type="button" class="link-button" onClick={() => list.reload(false)}>
            {t('重试')}
          </button>
          <form
            class="typed-model"
            onSubmit={(event) => {
              event.preventDefault();
              if (choice.providerId && typed.trim()) save(choice.providerId, typed.trim());
            }}
          >
            <input
              class="input"
              value={typed}
              placeholder={t('输入模型名称')}
              aria-label={t('输入模型名称')}
              onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
            />
            <button type="submit" class="button small" disabled={!typed.trim() || saving}>
              {t('保存')}
            </button>
          </form>
        </div>
      )}
      {client === 'qoder' && <p class="callout">{t('Tessary 只保存模型选择；连接请在 Qoder 自己的设置向导中填写。')}</p>}
      {manual && (
        <div class="connect-box" id="manualConnection">
          <h2 class="section-title">{t('连接设置')}</h2>
          <div class="connect-line">
            <span class="connect-label">{t('接入地址')}</span>
            <code class="connect-value" data-field="entryAddress">
              {address ?? t('开启 Trace 后可连接')}
            </code>
            <button type="button" class="button small" disabled={!address} onClick={() => address && copy(address)}>
              {t('复制')}
            </button>
          </div>
          <div class="connect-line">
            <span class="connect-label">{t('接入密钥')}</span>
            <code class="connect-value" data-field="entryKey" title={t('本地 Gateway 占位密钥，不是服务商 API Key')}>
              {gatewayEntryKey}
            </code>
            <button type="button" class="button small" disabled={!address} onClick={() => copy(gatewayEntryKey)}>
              {t('复制')}
            </button>
          </div>
          <p class="muted small-text">{t('本地 Gateway 占位密钥，不是服务商 API Key')}</p>
          <button type="button" class="link-button" onClick={() => openLink(`gateway-help-${client}`)}>
            {t('查看连接说明')}
          </button>
        </div>
      )}
      {status && (
        <p class="muted small-text route-state">
          {status.enabled === false ? t('此客户端的接入已在 Trace 页暂停。') : manual ? '' : t('开启 Trace 时写入客户端配置，关闭后恢复原配置。')}
          {saving && <Spinner />}
        </p>
      )}
    </section>
  );
}
