// The model services offered when a connection is added and the AI clients the interface
// knows, with the rules that decide which clients it offers.

export type Protocol = 'responses' | 'chat-completions' | 'anthropic-messages';

export interface ServicePreset {
  id: string;
  label: string;
  // The name written into client configurations; also the default connection name.
  displayName: string;
  protocol: Protocol;
  // The connection preset the core knows, where there is one.
  preset?: string;
  codingPlan?: boolean;
  local?: boolean;
  // Not offered, but connections made from it stay valid.
  hidden?: boolean;
  icon: string;
  baseUrl: string;
}

const service = (
  id: string,
  label: string,
  displayName: string,
  protocol: Protocol,
  baseUrl: string,
  extra: Partial<ServicePreset> = {},
): ServicePreset => ({ id, label, displayName, protocol, baseUrl, icon: id, ...extra });

export const serviceCatalog: readonly ServicePreset[] = [
  service('deepseek', 'DeepSeek', 'DeepSeek', 'responses', 'https://api.deepseek.com/v1'),
  service('qwen', '千问', 'Qwen', 'responses', 'https://dashscope.aliyuncs.com/compatible-mode/v1'),
  service('ark', '火山方舟', 'Volcengine-Ark', 'responses', 'https://ark.cn-beijing.volces.com/api/v3', { preset: 'volcengine-ark' }),
  service('zhipu', '智谱 GLM', 'Zhipu', 'chat-completions', 'https://open.bigmodel.cn/api/paas/v4'),
  service('kimi', 'Kimi', 'Kimi', 'responses', 'https://api.moonshot.cn/v1'),
  service('minimax', 'MiniMax', 'MiniMax', 'chat-completions', 'https://api.minimaxi.com/v1'),
  service('tencent', '腾讯 TokenHub', 'Tencent-TokenHub', 'chat-completions', 'https://api.lkeap.cloud.tencent.com/v1'),
  service('openai-api', 'OpenAI', 'OpenAI_API', 'responses', 'https://api.openai.com/v1', { icon: 'chatgpt' }),
  service('anthropic', 'Anthropic', 'Anthropic', 'anthropic-messages', 'https://api.anthropic.com/v1', { icon: 'claude' }),
  service('siliconflow', '硅基流动', 'SiliconFlow', 'chat-completions', 'https://api.siliconflow.cn/v1'),
  service('groq', 'Groq', 'Groq', 'chat-completions', 'https://api.groq.com/openai/v1'),
  service('mistral', 'Mistral', 'Mistral', 'chat-completions', 'https://api.mistral.ai/v1'),
  service('xai', 'xAI', 'xAI', 'responses', 'https://api.x.ai/v1'),
  service('qwen-coding', '百炼 Coding Plan', 'Bailian_Coding', 'chat-completions', 'https://coding.dashscope.aliyuncs.com/v1', {
    preset: 'qwen-coding-plan',
    codingPlan: true,
    icon: 'qwen',
  }),
  service('zhipu-coding', '智谱 Coding Plan', 'GLM_Coding', 'responses', 'https://open.bigmodel.cn/api/coding/paas/v4', {
    preset: 'zhipu-coding-plan',
    codingPlan: true,
    icon: 'zhipu',
  }),
  service('gemini', 'Gemini', 'Gemini', 'chat-completions', 'https://generativelanguage.googleapis.com/v1beta/openai'),
  service('openrouter', 'OpenRouter', 'OpenRouter', 'chat-completions', 'https://openrouter.ai/api/v1'),
  service('together', 'Together AI', 'Together', 'chat-completions', 'https://api.together.xyz/v1'),
  service('fireworks', 'Fireworks AI', 'Fireworks', 'chat-completions', 'https://api.fireworks.ai/inference/v1'),
  service('nvidia', 'NVIDIA NIM', 'NVIDIA', 'chat-completions', 'https://integrate.api.nvidia.com/v1'),
  service('cerebras', 'Cerebras', 'Cerebras', 'chat-completions', 'https://api.cerebras.ai/v1'),
  service('perplexity', 'Perplexity', 'Perplexity', 'chat-completions', 'https://api.perplexity.ai'),
  service('huggingface', 'Hugging Face', 'HuggingFace', 'chat-completions', 'https://router.huggingface.co/v1'),
  service('stepfun', '阶跃星辰', 'StepFun', 'chat-completions', 'https://api.stepfun.com/v1'),
  service('zai', 'Z.AI', 'ZAI', 'chat-completions', 'https://api.z.ai/api/paas/v4'),
  service('kimi-coding', 'Kimi Code', 'Kimi_Code', 'responses', 'https://api.kimi.com/coding/v1', {
    preset: 'kimi-coding-plan',
    codingPlan: true,
    icon: 'kimi',
  }),
  service('minimax-coding', 'MiniMax M Plan', 'MiniMax_M_Plan', 'chat-completions', 'https://api.minimaxi.com/v1', {
    preset: 'minimax-coding-plan',
    codingPlan: true,
    icon: 'minimax',
  }),
  service('zai-coding', 'Z.AI Coding Plan', 'ZAI_Coding', 'responses', 'https://api.z.ai/api/coding/paas/v4', {
    preset: 'zai-coding-plan',
    codingPlan: true,
    icon: 'zai',
  }),
  service('ollama', 'Ollama', 'Ollama', 'chat-completions', 'http://127.0.0.1:11434/v1', { preset: 'local-ollama', local: true }),
  service('lmstudio', 'LM Studio', 'LM_Studio', 'responses', 'http://127.0.0.1:1234/v1', { preset: 'local-lmstudio', local: true }),
  service('llamacpp', 'llama.cpp', 'llama_cpp', 'chat-completions', 'http://127.0.0.1:8080/v1', { preset: 'local-llamacpp', local: true, hidden: true }),
  service('vllm', 'vLLM', 'vLLM', 'chat-completions', 'http://127.0.0.1:8000/v1', { preset: 'local-vllm', local: true, hidden: true }),
  service('localai', 'LocalAI', 'LocalAI', 'chat-completions', 'http://127.0.0.1:8080/v1', { preset: 'local-localai', local: true, hidden: true }),
];

export const offeredServices = () => serviceCatalog.filter((s) => !s.hidden);

const trimSlashes = (url: string) => url.trim().replace(/\/+$/, '').toLowerCase();

// The catalog entry a saved connection was made from: its preset first, then its address.
export function serviceForConnection(connection: { providerPreset?: unknown; baseUrl?: unknown }): ServicePreset | null {
  const preset = typeof connection.providerPreset === 'string' ? connection.providerPreset : '';
  if (preset && preset !== 'custom' && preset !== 'auto') {
    const byPreset = serviceCatalog.find((s) => s.preset === preset);
    if (byPreset) return byPreset;
  }
  const url = typeof connection.baseUrl === 'string' ? trimSlashes(connection.baseUrl) : '';
  if (!url) return null;
  return serviceCatalog.find((s) => trimSlashes(s.baseUrl) === url) ?? null;
}

export interface ClientEntry {
  id: string;
  label: string;
  downloadLabel?: string;
  icon: string;
}

const client = (id: string, label: string, downloadLabel: string | undefined, icon: string): ClientEntry =>
  downloadLabel ? { id, label, downloadLabel, icon } : { id, label, icon };

export const clientCatalog: readonly ClientEntry[] = [
  client('codex', 'ChatGPT', 'ChatGPT Desktop', 'chatgpt'),
  client('claude', 'Claude', 'Claude Desktop', 'claude'),
  client('deepseek-harness', 'DeepSeek Harness', undefined, 'deepseek'),
  client('zcode', 'ZCode（智谱）', undefined, 'zhipu'),
  client('kimi-code', 'Kimi Code', undefined, 'kimi'),
  client('minimax-code', 'MiniMax Agent', 'MiniMax Desktop', 'minimax'),
  client('codex-cli', 'Codex CLI', undefined, 'chatgpt'),
  client('claude-code', 'Claude Code', 'Claude Code CLI', 'claude'),
  client('gemini-cli', 'Gemini CLI', undefined, 'gemini'),
  client('qwen-code', 'Qwen Code', 'Qwen Code CLI', 'qwen'),
  client('grok-build', 'Grok Build', undefined, 'xai'),
  client('cursor', 'Cursor', 'Cursor Desktop', 'cursor'),
  client('windsurf', 'Devin（Windsurf）', undefined, 'windsurf'),
  client('vscode', 'VS Code Copilot', 'VS Code', 'vscode'),
  client('zed', 'Zed', undefined, 'zed'),
  client('trae', 'TRAE', undefined, 'trae'),
  client('opencode', 'OpenCode', 'OpenCode Desktop', 'opencode'),
  client('cline', 'Cline', undefined, 'cline'),
  client('goose', 'Goose', undefined, 'goose'),
  client('pi', 'Pi', 'Pi CLI', 'pi'),
  client('oh-my-pi', 'oh-my-pi', 'oh-my-pi CLI', 'omp'),
  client('crush', 'Crush', 'Crush CLI', 'crush'),
  client('qoder', 'Qoder', 'Qoder CLI', 'qoder'),
  client('droid', 'Droid', 'Droid CLI', 'factory'),
  client('copilot-cli', 'GitHub Copilot CLI', 'GitHub Copilot CLI', 'copilot'),
  client('cursor-cli', 'Cursor CLI', undefined, 'cursor'),
  client('mimo-code', 'MiMo Code', 'MiMo Code CLI', 'mimocode'),
  client('workbuddy', 'WorkBuddy', 'WorkBuddy Desktop', 'workbuddy'),
  client('codebuddy-code', 'CodeBuddy Code', 'CodeBuddy Code CLI', 'codebuddy'),
  client('hermes-agent', 'Hermes Agent', 'Hermes Agent CLI', 'hermes'),
  client('antigravity-cli', 'Antigravity', 'Antigravity CLI', 'antigravity'),
  client('openchamber', 'OpenChamber', 'OpenChamber Desktop', 'openchamber'),
  client('t3-code', 'T3 Code', 'T3 Code Desktop', 't3code'),
  client('cherry-studio', 'Cherry Studio', undefined, 'cherry-studio'),
  client('ollama-app', 'Ollama', undefined, 'ollama'),
  client('lmstudio-app', 'LM Studio', undefined, 'lmstudio'),
];

const canonicalNames: Record<string, string> = { 'claude-code': 'claude', 'codex-cli': 'codex', 'cursor-cli': 'cursor' };

export function canonicalClient(id: string): string {
  return canonicalNames[id] ?? id;
}

// Clients whose connection the system writes itself, and those the user connects by hand
// with the gateway's address.
export const automaticClients: readonly string[] = [
  'claude', 'codex', 'opencode', 'gemini-cli', 'qwen-code', 'pi', 'mimo-code', 'crush', 'droid', 'codebuddy-code', 'workbuddy',
  'deepseek-harness', 'cline', 'vscode', 'kimi-code', 'grok-build',
];
export const manualClients: readonly string[] = ['copilot-cli', 'oh-my-pi', 'hermes-agent', 'qoder', 'zed', 'goose'];

export function isSupportedClient(id: string): boolean {
  const canonical = canonicalClient(id);
  return automaticClients.includes(canonical) || manualClients.includes(canonical);
}

export const isManualClient = (id: string) => manualClients.includes(canonicalClient(id));

// The clients the lists offer: the supported ones, without the second spellings.
export const offeredClients = (): ClientEntry[] =>
  clientCatalog.filter((c) => !(c.id in canonicalNames) && isSupportedClient(c.id));

export function clientEntry(id: string): ClientEntry | undefined {
  return clientCatalog.find((c) => c.id === id) ?? clientCatalog.find((c) => c.id === canonicalClient(id));
}

export function clientLabel(id: string): string {
  return clientEntry(id)?.label ?? id;
}

// The label of a capture source on the Trace page.
export function sourceLabel(id: string): string {
  if (id === 'deepseek-harness') return 'DeepSeek';
  if (id === 'codex-cli' || id === 'codex') return 'ChatGPT';
  if (id === 'claude-cli' || id === 'claude-code' || id === 'claude') return 'Claude';
  return clientLabel(id);
}

// The built-in clients of the status snapshot and the client they stand for.
export function snapshotClientKey(id: string): string {
  if (id === 'claude-cli') return 'claude';
  if (id === 'codex-cli') return 'codex';
  return canonicalClient(id);
}

// The entry address of a client connected by hand, or null before the gateway runs.
export function manualEntryAddress(localBaseUrl: unknown, clientId: string): string | null {
  if (typeof localBaseUrl !== 'string' || localBaseUrl === '') return null;
  const base = `${localBaseUrl.replace(/\/+$/, '')}/clients/${clientId}`;
  return clientId === 'gemini-cli' || clientId === 'antigravity-cli' ? base : `${base}/v1`;
}
