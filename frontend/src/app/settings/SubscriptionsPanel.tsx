// Subscription accounts: sign-in, linking as a connection, rename, order, routing policy,
// usage, reset credits, sign-out and removal.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { classifyFailure } from '../classify';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import type { OperationLabel } from '../failure-titles';
import { connectionsOf } from '../pages/models-rules';
import { Spinner } from '../ui';

export const platforms = [
  { id: 'chatgpt', label: 'ChatGPT' },
  { id: 'chatgpt-official', label: 'ChatGPT 官方客户端' },
  { id: 'claude', label: 'Claude' },
  { id: 'copilot', label: 'GitHub Copilot' },
  { id: 'cursor', label: 'Cursor' },
  { id: 'grok', label: 'Grok' },
] as const;

export const strategies = [
  { id: 'exhaust', label: '用完再换' },
  { id: 'most-remaining', label: '剩余最多优先' },
  { id: 'reset-soon', label: '即将重置优先' },
  { id: 'balanced', label: '均衡使用' },
  { id: 'fixed', label: '固定账号' },
];

// The platform of an account id, by its prefix.
export function accountPlatform(id: string): string {
  if (id === 'official-chatgpt' || id.startsWith('official-chatgpt-')) return 'chatgpt-official';
  if (id.startsWith('cursor-')) return 'cursor';
  if (id.startsWith('claude-subscription-')) return 'claude';
  if (id.startsWith('copilot-')) return 'copilot';
  if (id.startsWith('grok-')) return 'grok';
  return 'chatgpt';
}

// The accounts of a platform in the policy's order; accounts the order does not name
// follow in their own order.
export function orderedAccounts(accounts: any[], order: unknown): any[] {
  const ids = Array.isArray(order) ? order.filter((v) => typeof v === 'string') : [];
  const rank = (a: any) => {
    const at = ids.indexOf(a.id);
    return at < 0 ? ids.length + accounts.indexOf(a) : at;
  };
  return [...accounts].sort((a, b) => rank(a) - rank(b));
}

export function moved<T>(list: T[], from: number, to: number): T[] {
  const next = [...list];
  const [item] = next.splice(from, 1);
  next.splice(Math.max(0, Math.min(next.length, to)), 0, item);
  return next;
}

// Why the last sign-in did not complete, in the page's language.
const signInFailureText = (error: string) => t('登录未完成：{0}', t(error));

const activeFlow = (flow: any) => flow && (flow.status === 'waiting' || flow.status === 'exchanging');

export function SubscriptionsPanel() {
  const services = useServices();
  const { bridge, store, notices, dialogs } = services;
  const { providers } = useStoreState();
  const [snapshot, setSnapshot] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; label: string } | null>(null);
  const [credits, setCredits] = useState<{ accountId: string; accountKey: string; list: any[] } | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  // The flow whose outcome was shown before the user started again: its error is not shown
  // above the new attempt.
  const [staleFlow, setStaleFlow] = useState<string | null>(null);
  const linking = useRef(new Set<string>());
  const offered = typeof bridge.getSubscriptionAccounts === 'function';

  const read = async () => {
    try {
      const answer = await bridge.getSubscriptionAccounts();
      setSnapshot(answer);
      setError(null);
      return answer;
    } catch (failure) {
      setError(classifyFailure(failure, '读取订阅账号').description ?? '');
      return null;
    }
  };
  useEffect(() => {
    if (offered) read();
  }, []);

  // While a sign-in waits, the accounts are read every two seconds; a completed sign-in
  // is linked as a connection once.
  const flow = snapshot?.flow ?? null;
  useEffect(() => {
    if (!activeFlow(flow)) return;
    const timer = setInterval(read, 2000);
    return () => clearInterval(timer);
  }, [flow?.id, flow?.status]);
  useEffect(() => {
    if (flow?.status !== 'complete' || typeof flow.accountId !== 'string' || linking.current.has(flow.accountId)) return;
    if (connectionsOf(store.get().providers).some((c) => c.subscriptionAccountId === flow.accountId)) return;
    linking.current.add(flow.accountId);
    connect(flow.accountId);
  }, [flow?.status, flow?.accountId]);

  const writeProviders = (answer: unknown, sequence: number) => {
    if (answer && typeof answer === 'object' && 'connections' in (answer as object)) store.write({ providers: answer }, sequence);
  };

  const step = async (key: string, label: OperationLabel, run: () => Promise<unknown>) => {
    setBusy(key);
    try {
      return await run();
    } catch (failure) {
      notices.show(classifyFailure(failure, label));
      return undefined;
    } finally {
      setBusy(null);
    }
  };

  // A start that fails shows the accounts as they now are, the failed attempt among them.
  const signIn = async (platform: string, accountId = '') => {
    setStaleFlow(typeof flow?.id === 'string' ? flow.id : null);
    let started = false;
    await step(`sign-in:${platform}`, '登录订阅账号', async () => {
      setSnapshot(await bridge.beginSubscriptionSignIn({ platform, accountId }));
      started = true;
    });
    if (!started) await read();
  };
  const cancel = () => step('cancel', '取消登录', async () => setSnapshot(await bridge.cancelSubscriptionSignIn()));
  const connect = (accountId: string) =>
    step(`connect:${accountId}`, '使用订阅账号', async () => {
      const sequence = store.nextSequence();
      writeProviders(await bridge.connectSubscriptionAccount(accountId), sequence);
      notices.show({ type: 'success', message: t('订阅账号已可用作模型服务') });
      await read();
    });
  const rename = (accountId: string, label: string) =>
    step(`rename:${accountId}`, '重命名账号', async () => {
      const sequence = store.nextSequence();
      writeProviders(await bridge.renameSubscriptionAccount({ accountId, label }), sequence);
      setRenaming(null);
      await read();
    });
  const refreshUsage = (platform: string) =>
    step(`usage:${platform}`, '刷新额度', async () => setSnapshot(await bridge.refreshSubscriptionUsage({ platform })));
  const setRouting = (platform: string, policy: any) =>
    step(`routing:${platform}`, '保存账号策略', async () => setSnapshot(await bridge.setSubscriptionRouting({ platform, policy })));

  const signOut = async (account: any) => {
    const { confirmed } = await dialogs.confirm({
      title: t('退出 {0}？', account.label ?? account.id),
      body: t('清除本机保存的此账号登录。'),
      confirmLabel: '退出',
      danger: true,
    });
    if (!confirmed) return;
    await step(`sign-out:${account.id}`, '退出账号', async () => {
      const answer = await bridge.signOutSubscriptionAccount(account.accountKey ? { accountId: account.id, accountKey: account.accountKey } : account.id);
      notices.show({ type: 'success', message: t('已退出'), description: typeof answer?.warning === 'string' ? t(answer.warning) : undefined });
      await read();
    });
  };

  const remove = async (account: any) => {
    const name = account.label ?? account.id;
    const { confirmed } = await dialogs.confirm({
      title: t('从 Tessary 移除「{0}」？', name),
      body: t('只解除 Tessary 中的关联；来源处的登录保持不变。'),
      confirmLabel: '移除',
      danger: true,
    });
    if (!confirmed) return;
    await step(`remove:${account.id}`, '移除账号', async () => {
      const sequence = store.nextSequence();
      writeProviders(await bridge.removeSubscriptionAccounts([account.id]), sequence);
      notices.show({ type: 'success', message: t('已从 Tessary 移除，来源登录保持不变') });
      await read();
    });
  };

  const showCredits = (account: any) =>
    step(`credits:${account.id}`, '读取重置卡', async () => {
      const answer = await bridge.getOfficialChatgptResetCredits(account.accountKey);
      const list = Array.isArray(answer?.availableResetCredits)
        ? answer.availableResetCredits
        : Array.isArray(answer?.credits)
          ? answer.credits
          : Array.isArray(answer?.quotaDetails?.availableResetCredits)
            ? answer.quotaDetails.availableResetCredits
            : [];
      setCredits({ accountId: account.id, accountKey: account.accountKey, list });
    });
  const useCredit = (creditId: string) =>
    credits &&
    step(`credit:${creditId}`, '使用重置卡', async () => {
      const idempotencyKey = `${creditId}-${Date.now().toString(36)}`;
      await bridge.consumeOfficialChatgptResetCredit({ accountId: credits.accountId, accountKey: credits.accountKey, creditId, idempotencyKey });
      notices.show({ type: 'success', message: t('重置卡已使用') });
      setCredits(null);
      await read();
    });

  const copy = (text: string) =>
    Promise.resolve(bridge.copyText(text)).then(
      () => notices.show({ type: 'success', message: t('已复制') }),
      (failure: unknown) => showFailure(notices, '复制失败', failure),
    );

  if (!offered) return <p class="muted">{t('当前版本不支持订阅账号')}</p>;
  const starting = busy?.startsWith('sign-in:') === true;
  const accounts: any[] = Array.isArray(snapshot?.accounts) ? snapshot.accounts.filter((a: any) => a && typeof a.id === 'string') : [];
  const linked = new Set(connectionsOf(providers).map((c) => c.subscriptionAccountId).filter(Boolean));

  return (
    <div class="subscriptions">
      {error !== null && (
        <p class="inline-error">
          {t('订阅账号读取失败')}
          {error ? `${t('：')}${error}` : ''}{' '}
          <button type="button" class="link-button" onClick={read}>
            {t('重试')}
          </button>
        </p>
      )}
      {starting && !activeFlow(flow) && (
        <div class="callout flow" role="status">
          <Spinner />
          <span>{t('正在准备登录…')}</span>
        </div>
      )}
      {activeFlow(flow) && (
        <div class="callout flow">
          <Spinner />
          <span>{flow.status === 'exchanging' ? t('正在完成登录…') : t('请在浏览器中完成登录')}</span>
          {typeof flow.userCode === 'string' && flow.userCode && (
            <>
              <code class="mono">{flow.userCode}</code>
              <button type="button" class="button small" onClick={() => copy(flow.userCode)}>
                {t('复制')}
              </button>
            </>
          )}
          <span class="spring" />
          <button type="button" class="button small" onClick={cancel} disabled={busy === 'cancel'}>
            {t('取消')}
          </button>
        </div>
      )}
      {flow?.status === 'failed' && typeof flow.error === 'string' && !starting && flow.id !== staleFlow && (
        <p class="inline-error">{signInFailureText(flow.error)}</p>
      )}
      <div class="sign-in-row">
        <span class="muted small-text">{t('登录订阅账号')}</span>
        {platforms.map((p) => (
          <button type="button" key={p.id} class="button small" disabled={busy !== null || activeFlow(flow)} onClick={() => signIn(p.id)}>
            {t(p.label)}
          </button>
        ))}
      </div>
      {platforms.map((platform) => {
        const mine = accounts.filter((a) => accountPlatform(a.id) === platform.id);
        const unique = mine.filter((a, i) => mine.findIndex((b) => b.id === a.id) === i);
        if (unique.length === 0) return null;
        const policy = snapshot?.routing?.[platform.id] ?? { strategy: 'exhaust' };
        const ordered = orderedAccounts(unique, policy.accountOrder);
        const reorder = (from: number, to: number) => {
          if (to < 0 || to >= ordered.length || from === to) return;
          setRouting(platform.id, { ...policy, accountOrder: moved(ordered, from, to).map((a) => a.id) });
        };
        return (
          <section class="account-group" key={platform.id} data-platform={platform.id}>
            <header class="account-group-header">
              <h3>{t(platform.label)}</h3>
              <select
                class="input small"
                aria-label={t('账号策略')}
                value={String(policy.strategy ?? 'exhaust')}
                onChange={(e) => {
                  const strategy = (e.target as HTMLSelectElement).value;
                  setRouting(platform.id, { ...policy, strategy, fixedAccountId: strategy === 'fixed' ? policy.fixedAccountId ?? ordered[0]?.id : policy.fixedAccountId });
                }}
              >
                {strategies.map((s) => (
                  <option value={s.id} key={s.id}>
                    {t(s.label)}
                  </option>
                ))}
              </select>
              <button type="button" class="button small quiet" onClick={() => refreshUsage(platform.id)} disabled={busy !== null}>
                {busy === `usage:${platform.id}` ? <Spinner /> : null} {t('刷新额度')}
              </button>
            </header>
            <ul class="item-list compact">
              {ordered.map((account, index) => {
                const remaining = typeof account.quota?.remainingPercent === 'number' ? `${Math.round(account.quota.remainingPercent)}%` : null;
                return (
                  <li
                    class={`item account${dragging === account.id ? ' dragging' : ''}`}
                    key={account.id}
                    draggable
                    tabIndex={0}
                    aria-label={t('{0}，按 Alt+方向键调整顺序', account.label ?? account.id)}
                    onDragStart={() => setDragging(account.id)}
                    onDragEnd={() => setDragging(null)}
                    onDragOver={(e) => e.preventDefault()}
                    onDrop={(e) => {
                      e.preventDefault();
                      const from = ordered.findIndex((a) => a.id === dragging);
                      setDragging(null);
                      if (from >= 0) reorder(from, index);
                    }}
                    onKeyDown={(e) => {
                      if (!e.altKey || e.target !== e.currentTarget) return;
                      if (e.key === 'ArrowUp') reorder(index, index - 1);
                      if (e.key === 'ArrowDown') reorder(index, index + 1);
                    }}
                  >
                    {renaming !== null && renaming.id === account.id ? (
                      <form
                        class="rename"
                        onSubmit={(e) => {
                          e.preventDefault();
                          rename(account.id, renaming.label.trim());
                        }}
                      >
                        <input
                          class="input"
                          value={renaming.label}
                          aria-label={t('账号名称')}
                          maxLength={80}
                          onInput={(e) => setRenaming({ id: account.id, label: (e.target as HTMLInputElement).value })}
                          data-autofocus
                        />
                        <button type="submit" class="button small primary" disabled={!renaming.label.trim()}>
                          {t('保存')}
                        </button>
                        <button type="button" class="button small" onClick={() => setRenaming(null)}>
                          {t('取消')}
                        </button>
                      </form>
                    ) : (
                      <>
                        <div class="item-text">
                          <span class="item-title">{account.label ?? account.email ?? account.id}</span>
                          <span class="item-meta">
                            {account.routingStatus ? t(account.routingStatus) : account.status ? t(String(account.status)) : ''}
                            {remaining && <span class="mono"> · {t('剩余 {0}', remaining)}</span>}
                            {account.quotaError && <span> · {t(account.quotaError)}</span>}
                          </span>
                        </div>
                        <div class="item-actions">
                          {busy?.endsWith(`:${account.id}`) && <Spinner />}
                          {!linked.has(account.id) && (
                            <button type="button" class="button small primary" disabled={busy !== null} onClick={() => connect(account.id)}>
                              {t('使用')}
                            </button>
                          )}
                          {platform.id === 'chatgpt-official' && account.accountKey && (
                            <button type="button" class="button small quiet" disabled={busy !== null} onClick={() => showCredits(account)}>
                              {t('重置卡')}
                            </button>
                          )}
                          {platform.id !== 'chatgpt-official' && (
                            <button type="button" class="button small quiet" disabled={busy !== null} onClick={() => setRenaming({ id: account.id, label: account.label ?? '' })}>
                              {t('重命名')}
                            </button>
                          )}
                          <button type="button" class="button small quiet" disabled={busy !== null} onClick={() => signOut(account)}>
                            {t('退出')}
                          </button>
                          <button type="button" class="button small quiet" disabled={busy !== null} onClick={() => remove(account)}>
                            {t('移除')}
                          </button>
                        </div>
                      </>
                    )}
                  </li>
                );
              })}
            </ul>
            {credits && unique.some((a) => a.id === credits.accountId) && (
              <div class="credits">
                {credits.list.length === 0 ? (
                  <p class="muted small-text">{t('没有可用的重置卡')}</p>
                ) : (
                  credits.list.map((credit: any) => (
                    <div class="credit" key={String(credit.id ?? credit.creditId)}>
                      <span>{String(credit.name ?? credit.title ?? credit.id ?? credit.creditId)}</span>
                      <button type="button" class="button small" onClick={() => useCredit(String(credit.id ?? credit.creditId))} disabled={busy !== null}>
                        {t('使用')}
                      </button>
                    </div>
                  ))
                )}
              </div>
            )}
          </section>
        );
      })}
      {snapshot && accounts.length === 0 && <p class="muted list-empty">{t('还没有订阅账号。')}</p>}
    </div>
  );
}
