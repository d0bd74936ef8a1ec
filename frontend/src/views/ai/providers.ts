// The provider dialog's fixed tables: the three protocols with their defaults, and the presets.
export interface Protocol {
  value: string;
  label: string;
  base: string;
  model: string;
}

export const PROTOCOLS: readonly Protocol[] = [
  { value: "openai", label: "OpenAI", base: "https://api.openai.com/v1", model: "gpt-5.6-sol" },
  { value: "gemini", label: "Gemini", base: "https://generativelanguage.googleapis.com", model: "gemini-3.7-flash" },
  { value: "claude", label: "Claude", base: "https://api.anthropic.com", model: "claude-sonnet-5" },
];

export function protocolOf(value: string): Protocol | undefined {
  return PROTOCOLS.find((p) => p.value === value);
}

export const protocolLabel = (value: string) => protocolOf(value)?.label ?? value;

export interface Preset {
  name: string;
  protocol: string;
  model: string;
  base: string;
}

export const PRESETS: readonly Preset[] = [
  { name: "OpenAI GPT-5.6", protocol: "openai", model: "gpt-5.6-sol", base: "https://api.openai.com/v1" },
  { name: "DeepSeek", protocol: "openai", model: "deepseek-chat", base: "https://api.deepseek.com/v1" },
  { name: "Kimi K3", protocol: "openai", model: "kimi-k3", base: "https://api.moonshot.cn/v1" },
  { name: "通义千问 Qwen", protocol: "openai", model: "qwen-max", base: "https://dashscope.aliyuncs.com/compatible-mode/v1" },
  { name: "智谱 GLM-5.3", protocol: "openai", model: "glm-5.3", base: "https://open.bigmodel.cn/api/paas/v4" },
  { name: "xAI Grok 4.6", protocol: "openai", model: "grok-4.6", base: "https://api.x.ai/v1" },
  { name: "OpenRouter", protocol: "openai", model: "openrouter/auto", base: "https://openrouter.ai/api/v1" },
  { name: "硅基流动", protocol: "openai", model: "deepseek-ai/DeepSeek-V3", base: "https://api.siliconflow.cn/v1" },
  { name: "Ollama（本地）", protocol: "openai", model: "qwen3", base: "http://127.0.0.1:11434/v1" },
  { name: "Google Gemini", protocol: "gemini", model: "gemini-3.7-flash", base: "https://generativelanguage.googleapis.com" },
  { name: "Claude Sonnet 5", protocol: "claude", model: "claude-sonnet-5", base: "https://api.anthropic.com" },
  { name: "Claude Fable 5", protocol: "claude", model: "claude-fable-5", base: "https://api.anthropic.com" },
];

export interface ProviderForm {
  id: string | null;
  name: string;
  protocol: string;
  base_url: string;
  api_key: string;
  model: string;
}

export const EMPTY_FORM: ProviderForm = { id: null, name: "", protocol: "openai", base_url: "", api_key: "", model: "" };

// A protocol switch: a saved provider keeps what its fields hold; a new one takes the defaults.
export function switchProtocol(form: ProviderForm, value: string): ProviderForm {
  const p = protocolOf(value);
  const keep = (field: string) => form.id !== null && field !== "";
  return {
    ...form,
    protocol: value,
    base_url: keep(form.base_url) ? form.base_url : (p?.base ?? ""),
    model: keep(form.model) ? form.model : (p?.model ?? ""),
  };
}

// An entry of a fetched model list: a bare id, or an id with its context length.
export type ModelEntry = string | { id: string; context_length?: number | null };

export const entryId = (e: ModelEntry) => (typeof e === "string" ? e : e.id);
export const entryLength = (e: ModelEntry) => (typeof e === "string" ? null : (e.context_length ?? null));

// The answer of the model fetch: a plain list, or the list with the base that answered.
export function readModelAnswer(answer: unknown): { models: ModelEntry[]; base: string | null } {
  if (Array.isArray(answer)) return { models: answer as ModelEntry[], base: null };
  const o = (answer ?? {}) as { models?: ModelEntry[]; base?: string };
  return { models: Array.isArray(o.models) ? o.models : [], base: typeof o.base === "string" ? o.base : null };
}
