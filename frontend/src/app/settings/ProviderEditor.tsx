// The editor of one model-service connection: add or edit, save, test a model, list the
// service's models, remove.
import { useRef, useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { serviceCatalog, serviceForConnection, type ServicePreset } from '../catalogs';
import { classifyFailure, translateGuidance } from '../classify';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import { connectionsOf, modelEntries } from '../pages/models-rules';
import { Field, Modal, Spinner } from '../ui';
import { addressPathWarning, connectionNameError } from './settings-rules';

export interface EditorTarget {
  connectionId?: string;
  presetId?: string;
}

const adapters = [
  { value: 'responses', label: 'Responses' },
  { value: 'chat-completions', label: 'Chat Completions' },
  { value: 'anthropic-messages', label: 'Anthropic Messages' },
  { value: 'auto', label: '自动' },
];

const probeTexts: Record<string, string> = {
  valid: '连接可用，模型可以回答',
  reachable: '服务可以连接',
  'model-error': '服务拒绝了这个模型',
  'authentication-error': '服务拒绝了身份验证，请检查 API Key',
  unavailable: '服务暂不可用',
};

export async function removeConnection(services: ReturnType<typeof useServices>, id: string, name: string): Promise<boolean> {
  const { bridge, store, notices, dialogs } = services;
  try {
    const impact = await bridge.getConfigurationRemovalImpact({ providerIds: [id], accountIds: [] });
    const names = Array.isArray(impact) ? impact.filter((n: unknown) => typeof n === 'string') : [];
    if (names.length > 0) {
      notices.show({
        type: 'warning',
        message: t('无法移除配置「{0}」', name),
        description: t('以下客户端仍引用此配置：{0}。请先在模型页选择其他服务，再回来移除。', names.join('、')),
      });
      return false;
    }
  } catch (error) {
    notices.show(classifyFailure(error, '检查配置引用'));
    return false;
  }
  const { confirmed } = await dialogs.confirm({
    title: t('移除配置「{0}」？', name),
    body: t('连接和它的 API Key 将从 Tessary 删除；客户端配置文件不会被修改。'),
    confirmLabel: '移除',
    danger: true,
  });
  if (!confirmed) return false;
  const sequence = store.nextSequence();
  try {
    const answer = await bridge.deleteProvider(id);
    store.write({ providers: answer }, sequence);
    notices.show({ type: 'success', message: t('已移除配置「{0}」', name) });
    return true;
  } catch (error) {
    notices.show(classifyFailure(error, '移除配置'));
    return false;
  }
}

export function ProviderEditor({ target, onClose }: { target: EditorTarget; onClose: () => void }) {
  const services = useServices();
  const { bridge, store, notices } = services;
  const { providers } = useStoreState();
  const [connectionId, setConnectionId] = useState<string | null>(target.connectionId ?? null);
  const existing = connectionsOf(providers).find((c) => c.id === connectionId);
  const rawExisting = Array.isArray(providers?.connections) ? providers.connections.find((c: any) => c?.id === connectionId) : null;
  const preset: ServicePreset | null =
    (target.presetId ? serviceCatalog.find((s) => s.id === target.presetId) : null) ?? (rawExisting ? serviceForConnection(rawExisting) : null);
  const initial = {
    displayName: existing?.displayName ?? preset?.displayName ?? '',
    baseUrl: existing?.baseUrl ?? preset?.baseUrl ?? '',
    adapter: existing?.adapter || preset?.protocol || 'responses',
    bearerToken: existing?.bearerToken ?? '',
    codexModel: existing?.codexModel ?? '',
  };
  const [form, setForm] = useState(initial);
  const saved = useRef(initial);
  const [nameError, setNameError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [models, setModels] = useState<string[] | null>(null);
  const [listing, setListing] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [testModel, setTestModel] = useState(existing?.codexModel ?? '');
  const dirty = JSON.stringify(form) !== JSON.stringify(saved.current);
  const pathWarning = addressPathWarning(form.baseUrl);

  const set = (key: keyof typeof form) => (event: Event) => {
    const value = (event.target as HTMLInputElement).value;
    setForm((f) => ({ ...f, [key]: value }));
    if (key === 'displayName') setNameError(null);
  };

  const save = async () => {
    const error = connectionNameError(form.displayName);
    if (error) {
      setNameError(t(error));
      return;
    }
    setSaving(true);
    const before = new Set(connectionsOf(store.get().providers).map((c) => c.id));
    const sequence = store.nextSequence();
    try {
      const answer = await bridge.saveProvider({
        id: connectionId ?? '',
        displayName: form.displayName.trim(),
        baseUrl: form.baseUrl.trim(),
        adapter: form.adapter,
        bearerToken: form.bearerToken,
        providerPreset: preset?.preset ?? (rawExisting?.providerPreset || 'custom'),
        codexApiFormat: form.adapter === 'auto' ? undefined : form.adapter,
        codexModel: form.codexModel.trim() || undefined,
      });
      store.write({ providers: answer }, sequence);
      const after = connectionsOf(answer);
      const created = connectionId ?? after.find((c) => !before.has(c.id))?.id ?? null;
      if (created) setConnectionId(created);
      saved.current = form;
      setForm({ ...form });
      notices.show({
        type: 'success',
        message: connectionId ? t('已保存配置「{0}」', form.displayName.trim()) : t('已添加配置「{0}」', form.displayName.trim()),
        description: typeof answer?.warning === 'string' && answer.warning ? t(answer.warning) : undefined,
      });
      store.runLoad('加载模型服务');
    } catch (failure) {
      notices.show(classifyFailure(failure, connectionId ? '保存配置' : '添加配置'));
    } finally {
      setSaving(false);
    }
  };

  const listModels = async (refresh: boolean) => {
    if (!connectionId) return;
    setListing(true);
    setListError(null);
    try {
      const answer = await bridge.fetchProviderModels({ providerId: connectionId, refresh });
      const ids = modelEntries(answer).map((m) => m.id);
      setModels(ids);
      if (!testModel && ids[0]) setTestModel(ids[0]);
    } catch (failure) {
      setListError(classifyFailure(failure, '模型列表读取').description ?? '');
    } finally {
      setListing(false);
    }
  };

  const test = async () => {
    if (!connectionId || dirty) {
      notices.show({ type: 'info', message: t('请先保存修改，再进行测试') });
      return;
    }
    setTesting(true);
    setTestResult(null);
    try {
      const answer = await bridge.validateProvider({ providerId: connectionId, model: testModel.trim() || undefined });
      const status = String(answer?.status ?? '');
      const ok = status === 'valid' || status === 'reachable';
      const reason = typeof answer?.failureReason === 'string' && answer.failureReason ? ` (${answer.failureReason})` : '';
      // A reason the core describes itself (nothing answers at the address) is shown as it says.
      const described = typeof answer?.failureText === 'string' && answer.failureText ? t(answer.failureText) : null;
      setTestResult({ ok, text: described ?? `${t(probeTexts[status] ?? '检查完成')}${reason}` });
    } catch (failure) {
      setTestResult({ ok: false, text: translateGuidance(classifyFailure(failure, '测试连接').description ?? '', t) });
    } finally {
      setTesting(false);
    }
  };

  const openConsole = () => {
    if (!preset) return;
    Promise.resolve(bridge.openSetupWebsite(preset.id)).catch((error: unknown) => showFailure(notices, '无法打开网页', error));
  };

  const remove = async () => {
    if (!connectionId) return;
    if (await removeConnection(services, connectionId, existing?.displayName ?? connectionId)) onClose();
  };

  const subscription = !!existing?.subscriptionAccountId;
  return (
    <Modal
      title={connectionId ? t('编辑模型服务') : t('添加模型服务')}
      onClose={onClose}
      busy={saving}
      id="providerEditor"
      footer={
        <>
          {connectionId && !subscription && (
            <button type="button" class="button danger-quiet" onClick={remove} disabled={saving}>
              {t('移除')}
            </button>
          )}
          <span class="spring" />
          <button type="button" class="button" onClick={onClose} disabled={saving}>
            {t('关闭')}
          </button>
          <button type="button" class="button primary" onClick={save} disabled={saving || subscription || (!dirty && !!connectionId)}>
            {saving ? <Spinner /> : null} {t('保存')}
          </button>
        </>
      }
    >
      {subscription && <p class="callout">{t('订阅账号请在订阅账号页面管理')}</p>}
      <form
        class="form-grid"
        onSubmit={(event) => {
          event.preventDefault();
          save();
        }}
      >
        <Field label={t('名称')} error={nameError} htmlFor="provider-name" hint={t('写入客户端配置时显示的名称。')}>
          <input id="provider-name" class="input" value={form.displayName} onInput={set('displayName')} maxLength={200} data-autofocus disabled={subscription} />
        </Field>
        <Field label={t('API 地址')} htmlFor="provider-url" hint={pathWarning ? t(pathWarning) : t('服务的基础地址，通常以 /v1 结尾。')}>
          <input id="provider-url" class={`input mono${pathWarning ? ' warn' : ''}`} value={form.baseUrl} onInput={set('baseUrl')} spellcheck={false} disabled={subscription} />
        </Field>
        <Field label={t('协议')} htmlFor="provider-adapter">
          <select id="provider-adapter" class="input" value={form.adapter} onChange={set('adapter')} disabled={subscription}>
            {adapters.map((a) => (
              <option value={a.value} key={a.value}>
                {t(a.label)}
              </option>
            ))}
          </select>
        </Field>
        <Field label="API Key" htmlFor="provider-key" hint={preset ? undefined : t('密钥只保存在本机。')}>
          <div class="input-with-button">
            <input
              id="provider-key"
              class="input secret"
              type="password"
              autocomplete="off"
              value={form.bearerToken}
              onInput={set('bearerToken')}
              spellcheck={false}
              disabled={subscription}
            />
            {preset && (
              <button type="button" class="button small" onClick={openConsole}>
                {t('获取密钥')}
              </button>
            )}
          </div>
        </Field>
        <button type="submit" hidden />
      </form>
      <div class="editor-tools">
        <h3 class="section-title">{t('测试')}</h3>
        <div class="input-with-button">
          <input
            class="input mono"
            list="provider-models"
            value={testModel}
            placeholder={t('模型名称')}
            aria-label={t('模型名称')}
            onInput={(e) => setTestModel((e.target as HTMLInputElement).value)}
          />
          <datalist id="provider-models">{(models ?? []).map((m) => <option value={m} key={m} />)}</datalist>
          <button type="button" class="button small" onClick={test} disabled={testing || !connectionId}>
            {testing ? <Spinner /> : null} {t('测试模型')}
          </button>
          <button type="button" class="button small" onClick={() => listModels(true)} disabled={listing || !connectionId}>
            {listing ? <Spinner /> : null} {t('模型列表')}
          </button>
        </div>
        {!connectionId && <p class="muted small-text">{t('保存后可测试连接并读取模型列表。')}</p>}
        {testResult && <p class={testResult.ok ? 'result ok' : 'result bad'}>{testResult.text}</p>}
        {listError !== null && <p class="result bad">{t('模型列表读取失败')}{listError ? `${t('：')}${translateGuidance(listError, t)}` : ''}</p>}
        {models && (
          <p class="muted small-text">
            {models.length === 0 ? t('服务没有列出模型') : t('共 {0} 个模型', models.length)}
          </p>
        )}
      </div>
    </Modal>
  );
}
