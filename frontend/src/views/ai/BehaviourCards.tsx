// The agent's behaviour and the system settings, between the model parameters and the autonomy
// card. Each card loads its own settings when the view mounts; until they arrive (or when the
// load failed) its controls are disabled, so a change never stores shown defaults. The two
// switches of one state each (launch at login, administrator mode) are usable after a failure.
// A change the backend refuses (a settings file that would outgrow its bound, say) is shown on its
// card, and its control goes back to the stored value.
import { useCallback, useEffect, useState } from "react";
import { api, errorText } from "../../api";
import { t } from "../../i18n";
import { Switch } from "../../theme/Switch";
import { Card, NumberField, Row, Saved, TextBox, useDebounce, useStoredValue, useTick, type LoadState } from "../form/kit";
import { cleanError, readGuardLimit, readSubagentMax, readToolTimeout, splitEntries } from "../form/rules";

// Runs `fetch` at mount and on retry; `apply` takes the answer. Both are the first render's.
function useLoad<T>(fetch: () => Promise<T>, apply: (a: T) => void): [LoadState, () => void] {
  const [state, setState] = useState<LoadState>("loading");
  const [calls] = useState(() => ({ fetch, apply }));
  const run = useCallback(() => {
    setState("loading");
    calls
      .fetch()
      .then((a) => {
        calls.apply(a ?? ({} as T));
        setState("ok");
      })
      .catch(() => setState("failed"));
  }, [calls]);
  useEffect(run, [run]);
  return [state, run];
}

const SaveButton = ({ onClick, disabled, children }: { onClick: () => void; disabled?: boolean; children?: React.ReactNode }) => (
  <button type="button" className="pill px-3 py-1 text-xs" disabled={disabled} onClick={onClick}>
    {children ?? t("common.save")}
  </button>
);
const PlainButton = ({ onClick, disabled, children, title }: { onClick: () => void; disabled?: boolean; children: React.ReactNode; title?: string }) => (
  <button type="button" className="pill-outline pill-hover px-3 py-1 text-xs" disabled={disabled} title={title} onClick={onClick}>
    {children}
  </button>
);

// Why a text was not stored (one too large for the settings file, say), under its box.
const FieldError = ({ text, testId }: { text: string; testId: string }) =>
  text ? (
    <p className="mt-1 text-xs text-red-700 dark:text-red-400" data-testid={testId}>
      {text}
    </p>
  ) : null;

function FieldBlock({ label, hint, children }: { label: string; hint: string; children: React.ReactNode }) {
  return (
    <div className="min-w-0 flex-1">
      <div className="mb-1 text-xs font-medium text-neutral-600 dark:text-neutral-300">{label}</div>
      {children}
      <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{hint}</p>
    </div>
  );
}

// The two debounced cards show the change at once and store it 300 ms after the last one.
function useDebouncedSave<T>(initial: T, send: (v: T) => Promise<unknown>) {
  const s = useStoredValue(initial);
  const [tick, flash] = useTick();
  const pending = useDebounce();
  const change = (n: T) => {
    s.setShown(n);
    pending.schedule(() => void s.save(n, send, false).then((ok) => ok && flash()));
  };
  return { ...s, tick, change };
}

function GuardCard() {
  const s = useDebouncedSave({ word: 20, tool: 20 }, (n) => api.setGuardLimits(n.word, n.tool));
  const [load, retry] = useLoad(api.getGuardLimits, (a: { word_repeat_max?: number; tool_loop_max?: number }) =>
    s.take({ word: a.word_repeat_max ?? 20, tool: a.tool_loop_max ?? 20 }),
  );
  const { shown: v, change } = s;
  return (
    <Card title={t("ai.guardTitle")} desc={t("ai.guardDesc")} aside={<Saved on={s.tick} />} load={load} onRetry={retry} testId="ai-guard"
      error={s.error}>
      <div className="flex gap-4">
        <FieldBlock label={t("ai.guardWord")} hint={t("ai.guardWordHint")}>
          <NumberField className="w-full" label={t("ai.guardWord")} value={v.word} read={readGuardLimit}
            onValue={(word) => change({ ...v, word })} />
        </FieldBlock>
        <FieldBlock label={t("ai.guardTool")} hint={t("ai.guardToolHint")}>
          <NumberField className="w-full" label={t("ai.guardTool")} value={v.tool} read={readGuardLimit}
            onValue={(tool) => change({ ...v, tool })} />
        </FieldBlock>
      </div>
    </Card>
  );
}

function ToolEnvCard() {
  const s = useDebouncedSave({ timeout: 120, shell: "" }, (n) => api.setToolEnvSettings(n.timeout, n.shell));
  const [shells, setShells] = useState<string[]>([]);
  const [load, retry] = useLoad(api.getToolEnvSettings, (a: { tool_timeout_secs?: number; default_shell?: string; available_shells?: string[] }) => {
    s.take({ timeout: a.tool_timeout_secs ?? 120, shell: a.default_shell ?? "" });
    setShells(Array.isArray(a.available_shells) ? a.available_shells : []);
  });
  const { shown: v, change } = s;
  return (
    <Card
      title="工具环境"
      desc="自定义工具的执行超时与 agent 执行命令所用的 shell；AI 代码环境统一收纳在数据目录 toolhomes（python venv / node_modules 自动就绪）"
      aside={<Saved on={s.tick} />}
      load={load}
      onRetry={retry}
      testId="ai-toolenv"
      error={s.error}
    >
      <div className="flex gap-4">
        <FieldBlock label="工具超时（秒）" hint="默认 120，上限 600：鼠标/屏幕监听类长循环脚本建议调大">
          <NumberField className="w-full" label="工具超时（秒）" value={v.timeout} read={readToolTimeout}
            onValue={(timeout) => change({ ...v, timeout })} />
        </FieldBlock>
        <FieldBlock label="默认 Shell" hint="留空自动选本机最顺手的（Windows 优先 pwsh，Unix 优先登录 shell）">
          <select className="field w-full" aria-label="默认 Shell" value={v.shell} onChange={(e) => change({ ...v, shell: e.target.value })}>
            <option value="">自动识别（推荐）</option>
            {shells.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </FieldBlock>
      </div>
    </Card>
  );
}

interface Behaviour {
  auto_drive: boolean;
  auto_delegate: boolean;
  subagent_max: number;
  tool_approval: string;
  moderation_enabled: boolean;
  compat_mode: boolean;
}

type BehaviourAnswer = Partial<Behaviour> & { blocked_words?: string[]; blocked_words_custom?: unknown };

const APPROVALS: [string, string][] = [
  ["ask", "每次询问"],
  ["auto", "自动审批（危险操作仍询问）"],
  ["allow_all", "完全放行"],
];

const WORDS_PLACEHOLDER = "每行一个词，例如：\n违禁品交易\n非法集资\nillegal drugs";

function readBehaviour(a: BehaviourAnswer): Behaviour {
  return {
    auto_drive: a.auto_drive ?? true,
    auto_delegate: a.auto_delegate ?? false,
    subagent_max: a.subagent_max ?? 3,
    tool_approval: a.tool_approval || "ask",
    moderation_enabled: a.moderation_enabled ?? true,
    compat_mode: a.compat_mode ?? false,
  };
}

function BehaviourCard() {
  const stored = useStoredValue<Behaviour>(readBehaviour({}));
  const b = stored.shown;
  const [words, setWords] = useState("");
  const [custom, setCustom] = useState(false);
  const [dirty, setDirty] = useState(false);
  const [tick, flash] = useTick();
  const [error, setError] = useState("");
  const takeWords = (a: BehaviourAnswer) => {
    setWords((Array.isArray(a.blocked_words) ? a.blocked_words : []).join("\n"));
    setCustom(Boolean(a.blocked_words_custom));
  };
  const [load, retry] = useLoad(api.getBehaviorSettings, (a: BehaviourAnswer) => {
    stored.take(readBehaviour(a));
    takeWords(a);
    setDirty(false);
  });
  const send = (s: Behaviour, list?: string[]) =>
    api.setBehaviorSettings(s.auto_drive, s.tool_approval, s.moderation_enabled, s.auto_delegate, s.compat_mode, s.subagent_max, list ?? null);
  const change = (patch: Partial<Behaviour>) => void stored.save({ ...b, ...patch }, (n) => send(n));
  const saveList = async (list: string[]) => {
    setError("");
    try {
      await send(b, list);
      flash();
      setDirty(false);
      if (list.length > 0) {
        setCustom(true);
        setWords(list.join("\n"));
      } else {
        takeWords((await api.getBehaviorSettings()) ?? {});
      }
    } catch (e) {
      // The box keeps what was typed; the refusal says why (a list too long to store).
      setError(errorText(e));
    }
  };
  const n = splitEntries(words).length;
  const mod = b.moderation_enabled;
  return (
    <Card title="AI 行为设置" load={load} onRetry={retry} testId="ai-behaviour" error={stored.error}>
      <Row title="自动推进（auto-drive）" desc="回合结束后若有未完成目标，自动续跑直到完成">
        <Switch on={b.auto_drive} onChange={(v) => change({ auto_drive: v })} label="auto-drive" />
      </Row>
      <Row title={t("ai.autoDelegate")} desc={t("ai.autoDelegateHint")}>
        <Switch on={b.auto_delegate} onChange={(v) => change({ auto_delegate: v })} label={t("ai.autoDelegate")} />
      </Row>
      {b.auto_delegate && (
        <Row title={t("ai.subagentMax")} desc={t("ai.subagentMaxHint")}>
          <NumberField className="w-[76px] text-center" label={t("ai.subagentMax")} value={b.subagent_max} read={readSubagentMax}
            onValue={(v) => change({ subagent_max: v })} />
        </Row>
      )}
      <Row title="兼容模式" desc="默认走标准协议（原生工具调用）。开启后改用文本约定：注入 JSON 调用契约， 并识别回复中的单行 JSON 工具调用——用于不支持 tools 参数的端点">
        <Switch on={b.compat_mode} onChange={(v) => change({ compat_mode: v })} label="兼容模式" />
      </Row>
      <Row title="敏感词审核" desc="HTTP 对话端点输入/输出双向过滤">
        <Switch on={mod} onChange={(v) => change({ moderation_enabled: v })} label="敏感词审核" />
      </Row>
      <div className="mt-2 border-t border-neutral-200 pt-3 dark:border-neutral-800" data-testid="word-list">
        <div className="flex items-center justify-between">
          <span className="text-sm text-neutral-800 dark:text-neutral-100">审核词表</span>
          <Saved on={tick} text="已保存" />
        </div>
        <p className="mt-0.5 mb-2 text-xs text-neutral-600 dark:text-neutral-400">
          每行一个词（也支持逗号/分号分隔）。保存后整体替换内置词库；留空保存 = 恢复内置。关闭审核时不可编辑。
        </p>
        <TextBox label="审核词表" minHeight={130} value={words} disabled={!mod} placeholder={WORDS_PLACEHOLDER}
          onChange={(v) => {
            setWords(v);
            setDirty(true);
          }}
        >
          <span className="mr-auto text-xs text-neutral-600 dark:text-neutral-400" data-testid="word-status">
            {!mod ? "审核已关闭，当前词表暂不生效" : custom ? `自定义词库 · ${n} 条（已替换内置）` : `内置默认词库 · ${n} 条`}
          </span>
          {custom && (
            <PlainButton disabled={!mod} onClick={() => void saveList([])}>
              恢复内置默认
            </PlainButton>
          )}
          <SaveButton disabled={!mod || !dirty} onClick={() => void saveList(splitEntries(words))}>
            保存词表
          </SaveButton>
        </TextBox>
        <FieldError text={error} testId="words-error" />
      </div>
      <div className="mt-2 border-t border-neutral-200 pt-2 dark:border-neutral-800">
        <Row title="工具审批模式" desc="危险操作需要你确认">
          <select className="field" aria-label="工具审批模式" value={b.tool_approval} onChange={(e) => change({ tool_approval: e.target.value })}>
            {APPROVALS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </Row>
      </div>
    </Card>
  );
}

function TemplateCard() {
  const [text, setText] = useState("");
  // The built-in template as loaded: saving it unchanged stores nothing, so later built-in
  // changes still reach the user.
  const [builtIn, setBuiltIn] = useState<string | null>(null);
  const [tick, flash] = useTick();
  const [error, setError] = useState("");
  const [load, retry] = useLoad(api.getSystemPrompt, (a: { system_prompt?: string; is_default?: boolean }) => {
    const s = a.system_prompt ?? "";
    setText(s);
    setBuiltIn(a.is_default ? s : null);
  });
  // `before` is the box's text that an emptying replaced: a refusal gives it back.
  const store = (s: string, before?: string) => {
    setError("");
    void api.setSystemPrompt(s).then(() => {
      if (s !== "") setBuiltIn(null);
      flash();
    }, (e: unknown) => {
      setError(errorText(e));
      if (before !== undefined) setText((now) => (now === "" ? before : now));
    });
  };
  return (
    <Card title="系统提示词模板" desc="完全替换内置模板（包含 Conduct、工具说明等）。留空恢复默认。 运行时信息（目标/todo/解释器/memory/skills）会自动追加到末尾。"
      aside={<Saved on={tick} text="已保存" />} load={load} onRetry={retry} testId="ai-template">
      <TextBox label="系统提示词模板" minHeight={200} value={text} onChange={setText}
        placeholder={"留空 = 使用内置模板。输入则完全覆盖，例如：\n你是我的专属编程助手。\n回答代码要完整可编译，先列出思路再给出实现。"}>
        {text !== "" && (
          <PlainButton onClick={() => {
            setText("");
            store("", text);
          }}>
            恢复默认
          </PlainButton>
        )}
        <SaveButton onClick={() => (builtIn !== null && text === builtIn ? flash() : store(text))} />
      </TextBox>
      <FieldError text={error} testId="template-error" />
    </Card>
  );
}

const DESKTOP: [keyof Desktop, string][] = [
  ["screen", "ai.desktopScreen"],
  ["mouse", "ai.desktopMouse"],
  ["keyboard", "ai.desktopKeyboard"],
  ["diagram", "ai.desktopDiagram"],
  ["viewimage", "ai.desktopViewimage"],
];
interface Desktop {
  screen: boolean;
  mouse: boolean;
  keyboard: boolean;
  diagram: boolean;
  viewimage: boolean;
}

function DesktopCard() {
  const s = useStoredValue<Desktop>({ screen: false, mouse: false, keyboard: false, diagram: false, viewimage: false });
  const [load, retry] = useLoad(api.getDesktopTools, (a: Partial<Desktop>) =>
    s.take({ screen: a.screen === true, mouse: a.mouse === true, keyboard: a.keyboard === true, diagram: a.diagram === true, viewimage: a.viewimage === true }),
  );
  const d = s.shown;
  return (
    <Card title={t("ai.desktopToolsTitle")} desc={t("ai.desktopToolsDesc")} load={load} onRetry={retry} testId="ai-desktop" error={s.error}>
      {DESKTOP.map(([key, label]) => (
        <Row key={key} title={t(label)}>
          <Switch on={d[key]} label={t(label)} onChange={(v) =>
            void s.save({ ...d, [key]: v }, (n) => api.setDesktopTools(n.screen, n.mouse, n.keyboard, n.diagram, n.viewimage))
          } />
        </Row>
      ))}
    </Card>
  );
}

function SyntaxCard() {
  const s = useStoredValue(true);
  const [load, retry] = useLoad(api.getSyntaxCheck, (a: { enabled?: boolean }) => s.take(a.enabled !== false));
  return (
    <Card title={t("ai.syntaxCheckTitle")} desc={t("ai.syntaxCheckDesc")} load={load} onRetry={retry} testId="ai-syntax" error={s.error}
      aside={<Switch on={s.shown} disabled={load !== "ok"} label={t("ai.syntaxCheckTitle")} onChange={(v) => void s.save(v, api.setSyntaxCheck)} />} />
  );
}

function CustomPromptCard() {
  const [text, setText] = useState("");
  const [tick, flash] = useTick();
  const [error, setError] = useState("");
  const [load, retry] = useLoad(api.getCustomPrompt, (a: { custom_prompt?: string }) => setText(a.custom_prompt ?? ""));
  const store = (s: string, before?: string) => {
    setError("");
    void api.setCustomPrompt(s).then(flash, (e: unknown) => {
      setError(errorText(e));
      if (before !== undefined) setText((now) => (now === "" ? before : now));
    });
  };
  return (
    <Card title="自定义提示词 / 人设" desc="追加到 system prompt 最开头，空则不注入" aside={<Saved on={tick} text="已保存" />} load={load} onRetry={retry} testId="ai-custom">
      <TextBox label="自定义提示词 / 人设" minHeight={100} value={text} onChange={setText}
        placeholder={"例如：\n你是一位严谨的系统编程专家，回答先给可编译的代码。\n偏好极简设计，不写多余的抽象。"}>
        {text !== "" && (
          <PlainButton onClick={() => {
            setText("");
            store("", text);
          }}>
            清空
          </PlainButton>
        )}
        <SaveButton onClick={() => store(text)} />
      </TextBox>
      <FieldError text={error} testId="custom-error" />
    </Card>
  );
}

// A failed load of the launch-at-login and administrator states counts as off and leaves the
// switch usable: a change stores only what the user chose, nothing shown by default.
function AutostartCard() {
  const s = useStoredValue<boolean | null>(null);
  const [load, retry] = useLoad(api.getAutostart, (a: { enabled?: boolean }) => s.take(a.enabled === true));
  return (
    <Card title={t("ai.autostartTitle")} desc={t("ai.autostartDesc")} load={load} onRetry={retry} testId="ai-autostart" error={s.error}
      aside={<Switch on={s.shown === true} disabled={load === "loading"} label={t("ai.autostartTitle")}
        onChange={(v) => void s.save(v, (on) => api.setAutostart(on === true))} />} />
  );
}

function HotkeyCard() {
  const [text, setText] = useState("");
  const [tick, flash] = useTick();
  const [error, setError] = useState("");
  const [load, retry] = useLoad(api.getHotkey, (a: { hotkey?: string }) => setText(a.hotkey ?? ""));
  const blocked = load !== "ok";
  return (
    <>
      <Card title={t("ai.hotkeyTitle")} desc={t("ai.hotkeyDesc")} load={load} onRetry={retry} testId="ai-hotkey"
        aside={
          <div className="flex items-center gap-2">
            <input className="field w-40 text-center font-mono" aria-label={t("ai.hotkeyTitle")} placeholder="Alt+Shift+Q" value={text}
              disabled={blocked} onChange={(e) => setText(e.target.value)} />
            {text !== "" && (
              <PlainButton disabled={blocked} title={t("ai.hotkeyClear")} onClick={() => {
                const before = text;
                setText("");
                setError("");
                api.setHotkey("").then(flash, (e: unknown) => {
                  setError(errorText(e));
                  setText((now) => (now === "" ? before : now));
                });
              }}>
                {t("common.clear")}
              </PlainButton>
            )}
            <SaveButton disabled={blocked} onClick={() => {
              setError("");
              api.setHotkey(text).then(flash, (e: unknown) => setError(errorText(e)));
            }}>
              {tick ? "✓" : t("common.save")}
            </SaveButton>
          </div>
        } />
      {error && <p className="-mt-2 px-2 text-xs text-red-700 dark:text-red-400" data-testid="hotkey-error">{error}</p>}
    </>
  );
}

function ElevationCard() {
  const [s, setS] = useState<{ active: boolean; enabled: boolean } | null>(null);
  const [error, setError] = useState("");
  const take = (a: { active?: boolean; enabled?: boolean }) => setS({ active: a.active === true, enabled: a.enabled === true });
  const [load, retry] = useLoad(api.getElevation, take);
  const status = error ? (
    <span className="text-red-700 dark:text-red-400" data-testid="elev-status">{error}</span>
  ) : s?.active ? (
    <span className="text-emerald-700 dark:text-emerald-400" data-testid="elev-status">{t("ai.elevActive")}</span>
  ) : s?.enabled ? (
    <span className="text-amber-700 dark:text-amber-400" data-testid="elev-status">{t("ai.elevInactive")}</span>
  ) : null;
  return (
    <Card title={t("ai.elevTitle")} load={load} onRetry={retry} testId="ai-elevation"
      desc={<>{t("ai.elevDesc")}{status && <span className="mt-1 block">{status}</span>}</>}
      aside={<Switch on={s?.active === true} disabled={load === "loading"} label={t("ai.elevTitle")} onChange={(v) => {
        setS((old) => ({ active: old?.active === true, enabled: v }));
        setError("");
        api.setElevation(v).catch((e: unknown) => {
          api.getElevation().then(take, () => {});
          setError(cleanError(errorText(e)));
        });
      }} />} />
  );
}

export function BehaviourCards() {
  return (
    <>
      <GuardCard />
      <ToolEnvCard />
      <BehaviourCard />
      <TemplateCard />
      <DesktopCard />
      <SyntaxCard />
      <CustomPromptCard />
      <AutostartCard />
      <HotkeyCard />
      <ElevationCard />
    </>
  );
}
