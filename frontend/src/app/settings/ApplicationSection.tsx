// The application group of the settings: the web login key, language, start at login,
// automatic updates, the version with its update check and the update in progress.
import { useEffect, useRef, useState } from 'preact/hooks';

import { changeLanguage, t, useLanguage } from '../../i18n/language';
import { isLanguageId, languageTable } from '../../i18n/languages';
import { classifyFailure } from '../classify';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import { Row, Spinner, Switch } from '../ui';

// What the version row says after a check, from the update state it answered.
export function checkOutcome(update: any): { type: 'info' | 'error' | 'update'; message: string } {
  if (update?.supported === false) return { type: 'info', message: '当前运行方式不支持应用内更新检查' };
  if (update?.status === 'error') return { type: 'error', message: '检查更新失败' };
  if (update?.updateAvailable === true && (update?.status === 'available' || update?.status === 'ready' || update?.status === 'downloading')) {
    return { type: 'update', message: '' };
  }
  return { type: 'info', message: '当前更新通道暂无可用新版本' };
}

export function ApplicationSection() {
  const language = useLanguage();
  const { bridge, store, notices, dialogs } = useServices();
  const { runtime, updateState } = useStoreState();
  const update = updateState ?? runtime?.update ?? null;
  const [busy, setBusy] = useState<string | null>(null);
  const asked = useRef(new Set<string>());
  // Downloads started here are the ones not made in the background.
  const downloadedHere = useRef(false);

  const writeState = (answer: any, sequence: number) => {
    if (answer?.readiness) store.write({ runtime: answer }, sequence);
  };
  const writeUpdate = (answer: any, sequence: number) => {
    if (answer && typeof answer === 'object' && typeof answer.status === 'string') store.write({ updateState: answer }, sequence);
  };

  const step = async (key: string, run: () => Promise<void>) => {
    setBusy(key);
    try {
      await run();
    } finally {
      setBusy(null);
    }
  };

  const migrateKey = async () => {
    const { confirmed } = await dialogs.confirm({
      title: '迁移网页登录密钥？',
      body: t('把网页登录使用的密钥迁移到本机的密钥存储。'),
      confirmLabel: '迁移到本地',
    });
    if (!confirmed) return;
    await step('webkey', async () => {
      const sequence = store.nextSequence();
      try {
        writeState(await bridge.migrateWebCryptoKey(), sequence);
        notices.show({ type: 'success', message: t('网页登录密钥已迁移') });
      } catch (failure) {
        showFailure(notices, '网页登录密钥未迁移', failure);
      }
    });
  };

  const chooseLanguage = (next: string) => {
    if (!isLanguageId(next) || typeof bridge.setLanguage !== 'function') return;
    step('language', async () => {
      try {
        await changeLanguage(next, async (value) => {
          const sequence = store.nextSequence();
          writeState(await bridge.setLanguage(value), sequence);
        });
      } catch (failure) {
        showFailure(notices, '语言未保存', failure);
      }
    });
  };

  const setStartup = (enabled: boolean) =>
    step('startup', async () => {
      const sequence = store.nextSequence();
      try {
        writeState(await bridge.setStartupEnabled(enabled), sequence);
      } catch (failure) {
        notices.show(classifyFailure(failure, '开机启动设置'));
      }
    });

  const setAutomatic = (enabled: boolean) =>
    step('automatic', async () => {
      const sequence = store.nextSequence();
      try {
        writeState(await bridge.setAutomaticUpdates(enabled), sequence);
      } catch (failure) {
        notices.show(classifyFailure(failure, '自动更新设置'));
      }
    });

  const check = () =>
    step('check', async () => {
      const sequence = store.nextSequence();
      try {
        const answer = await bridge.checkForUpdates();
        writeUpdate(answer, sequence);
        const outcome = checkOutcome(answer);
        if (outcome.type === 'info') notices.show({ type: 'info', message: t(outcome.message) });
        else if (outcome.type === 'error') notices.show({ type: 'error', message: t(outcome.message), description: typeof answer?.error === 'string' ? answer.error : undefined });
      } catch (failure) {
        showFailure(notices, '检查更新失败', failure);
      }
    });

  const download = () =>
    step('download', async () => {
      const sequence = store.nextSequence();
      try {
        downloadedHere.current = true;
        writeUpdate(await bridge.downloadUpdate(), sequence);
      } catch (failure) {
        showFailure(notices, '更新下载失败', failure);
      }
    });

  const cancel = () =>
    step('cancel', async () => {
      const sequence = store.nextSequence();
      try {
        writeUpdate(await bridge.cancelUpdate(), sequence);
      } catch (failure) {
        showFailure(notices, '取消更新失败', failure);
      }
    });

  const install = async () => {
    const manual = update?.installMode === 'manual-dmg';
    const { confirmed } = await dialogs.confirm({
      title: t('Tessary {0} 已准备好', String(update?.targetVersion ?? '')),
      body: manual ? t('打开安装包后，按提示完成安装。') : t('Tessary 会退出并完成更新，然后重新打开。'),
      confirmLabel: manual ? '打开安装包' : '重启更新',
      cancelLabel: '稍后',
    });
    if (!confirmed) return;
    await step('install', async () => {
      try {
        await bridge.restartAndInstall();
      } catch (failure) {
        notices.show(classifyFailure(failure, '安装更新'));
      }
    });
  };

  // A ready update that was not downloaded in the background asks once per version.
  const readyVersion = update?.status === 'ready' ? String(update?.targetVersion ?? '') : '';
  useEffect(() => {
    if (!readyVersion || asked.current.has(readyVersion) || !downloadedHere.current) return;
    asked.current.add(readyVersion);
    install();
  }, [readyVersion]);

  const webKey = runtime?.webCryptoStorage;
  const startup = runtime?.startup ?? {};
  const status = String(update?.status ?? 'idle');
  const percent = Math.floor(Number(update?.percent ?? 0));
  return (
    <div class="application-settings">
      {webKey?.status === 'migration-required' && (
        <Row title={t('网页登录密钥')} description={typeof webKey.message === 'string' ? webKey.message : undefined}>
          <button type="button" class="button small primary" onClick={migrateKey} disabled={busy !== null}>
            {busy === 'webkey' ? <Spinner /> : null} {t('迁移到本地')}
          </button>
        </Row>
      )}
      <Row title={t('语言')}>
        {typeof bridge.setLanguage === 'function' ? (
          <select
            id="languageSelect"
            class="input"
            value={language}
            aria-label={t('语言')}
            disabled={busy === 'language'}
            onChange={(e) => chooseLanguage((e.target as HTMLSelectElement).value)}
          >
            {languageTable.map((l) => (
              <option value={l.id} key={l.id}>
                {l.name}
              </option>
            ))}
          </select>
        ) : (
          <span class="muted">{t('当前版本不支持语言设置')}</span>
        )}
      </Row>
      <Row
        title={t('开机启动')}
        description={
          typeof startup.warning === 'string' && startup.warning ? (
            <span class="warning-text">
              {t(startup.warning)}{' '}
              {startup.supported !== false && (
                <button type="button" class="link-button" onClick={() => setStartup(startup.desiredEnabled === true)}>
                  {t('重试同步')}
                </button>
              )}
            </span>
          ) : (
            t('登录系统后在后台启动 Tessary。')
          )
        }
      >
        <Switch
          id="startupSwitch"
          label={t('开机启动')}
          checked={startup.enabled === true}
          disabled={busy !== null || startup.supported === false}
          busy={busy === 'startup'}
          onChange={setStartup}
        />
      </Row>
      <Row title={t('自动更新')} description={t('在后台下载新版本，下次启动时安装。')}>
        <Switch
          id="automaticUpdates"
          label={t('自动更新')}
          checked={runtime?.automaticUpdates !== false}
          disabled={busy !== null}
          busy={busy === 'automatic'}
          onChange={setAutomatic}
        />
      </Row>
      <Row title={t('版本')} description={typeof update?.error === 'string' && status === 'error' ? t(update.error) : undefined}>
        <button type="button" class="button small quiet mono" id="versionButton" onClick={check} disabled={busy !== null} title={t('检查更新')}>
          {busy === 'check' ? <Spinner /> : null} {String(update?.currentVersion ?? '—')}
        </button>
      </Row>
      {update?.updateAvailable === true && (status === 'available' || status === 'downloading' || status === 'ready') && (
        <div class="update-cue" data-status={status}>
          <span>
            {status === 'downloading'
              ? t('正在下载 Tessary {0}，{1}%', String(update.targetVersion ?? ''), percent)
              : status === 'ready'
                ? t('Tessary {0} 已准备好', String(update.targetVersion ?? ''))
                : t('发现新版本 {0}', String(update.targetVersion ?? ''))}
          </span>
          {status === 'downloading' && (
            <div class="meter" aria-hidden="true">
              <span style={{ width: `${percent}%` }} />
            </div>
          )}
          <div class="button-row">
            {status === 'available' && (
              <button type="button" class="button small primary" onClick={download} disabled={busy !== null}>
                {t('下载')}
              </button>
            )}
            {status === 'ready' && (
              <button type="button" class="button small primary" onClick={install} disabled={busy !== null}>
                {update.installMode === 'manual-dmg' ? t('打开安装包') : t('重启更新')}
              </button>
            )}
            <button type="button" class="button small" onClick={cancel} disabled={busy !== null}>
              {status === 'downloading' ? t('取消下载') : t('取消更新')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
