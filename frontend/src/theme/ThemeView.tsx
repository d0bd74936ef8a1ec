// The appearance view: accent, background colours, opacity, picture and details. Every change
// is applied and stored at once through the theme store; the view keeps no state of its own.
import { useRef, type ChangeEvent, type ReactNode } from "react";
import { patchLook, resetLook, setAccent, useTheme, type Look } from "./store";
import { Switch } from "./Switch";
import { BinIcon, CheckIcon, PictureIcon } from "./icons";
import { t, useLang } from "../i18n";

export const MAX_PICTURE_BYTES = 5 * 1024 * 1024;
export const PICTURE_TOO_BIG = "图片不能超过 5MB";

export const ACCENT_SWATCHES: ReadonlyArray<{ name: string; color: string }> = [
  { name: "default", color: "" },
  { name: "rose", color: "#e11d48" },
  { name: "orange", color: "#ea580c" },
  { name: "amber", color: "#f59e0b" },
  { name: "green", color: "#16a34a" },
  { name: "cyan", color: "#0891b2" },
  { name: "blue", color: "#2563eb" },
  { name: "violet", color: "#7c3aed" },
  { name: "pink", color: "#db2777" },
];
export const LIGHT_BACKGROUNDS = ["#ffffff", "#fafafa", "#f5f5f5", "#faf5f0", "#f0f7ff", "#fffbeb"];
export const DARK_BACKGROUNDS = ["#0a0a0a", "#171717", "#1c1917", "#0f172a", "#1e1b4b", "#18181b"];
const RAINBOW = "conic-gradient(#ef4444, #f59e0b, #22c55e, #06b6d4, #6366f1, #d946ef, #ef4444)";

/** A change made in the customisation area also turns the look on. */
function edit(patch: Partial<Look>): void {
  patchLook({ ...patch, enabled: true });
}

function Section({ title, aside, hint, children }: { title: string; aside?: ReactNode; hint?: string; children: ReactNode }) {
  return (
    <section className="card">
      <div className="flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold text-neutral-800 dark:text-neutral-100">{title}</h2>
        {aside}
      </div>
      {hint && <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{hint}</p>}
      <div className="mt-4">{children}</div>
    </section>
  );
}

function Mono({ children }: { children: ReactNode }) {
  return <span className="font-mono text-xs text-neutral-600 dark:text-neutral-400">{children}</span>;
}

function SwitchRow({ title, hint, on, onChange }: { title: string; hint: string; on: boolean; onChange: (v: boolean) => void }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="min-w-0">
        <div className="text-sm font-medium text-neutral-800 dark:text-neutral-100">{title}</div>
        <div className="mt-0.5 text-xs text-neutral-600 dark:text-neutral-400">{hint}</div>
      </div>
      <Switch on={on} onChange={onChange} label={title} />
    </div>
  );
}

function Slider({ value, min, max, step, onChange, label }: { value: number; min: number; max: number; step: number; onChange: (v: number) => void; label: string }) {
  return (
    <input
      type="range"
      min={min}
      max={max}
      step={step}
      value={value}
      aria-label={label}
      onChange={(e) => onChange(Number(e.target.value))}
      className="w-full cursor-pointer accent-(--accent)"
    />
  );
}

function BackgroundRow({ label, value, presets, onPick }: { label: string; value: string; presets: string[]; onPick: (c: string) => void }) {
  const current = value.toLowerCase();
  return (
    <div>
      <div className="flex items-center justify-between">
        <span className="text-xs font-medium text-neutral-600 dark:text-neutral-300">{label}</span>
        <Mono>{value}</Mono>
      </div>
      <div className="mt-2 flex flex-wrap items-center gap-2">
        <input
          type="color"
          value={/^#[0-9a-f]{6}$/i.test(value) ? value : "#000000"}
          aria-label={label}
          onChange={(e) => onPick(e.target.value)}
          className="size-9 cursor-pointer rounded-lg border border-neutral-300 bg-transparent p-0.5 dark:border-neutral-700 [&::-webkit-color-swatch]:rounded-md [&::-webkit-color-swatch]:border-none [&::-webkit-color-swatch-wrapper]:p-0"
        />
        {presets.map((c) => (
          <button
            key={c}
            type="button"
            title={c}
            aria-label={c}
            aria-pressed={c === current}
            onClick={() => onPick(c)}
            style={{ backgroundColor: c }}
            className={`size-6 cursor-pointer rounded-md border transition ${
              c === current
                ? "border-(--accent) ring-2 ring-(--accent)/30"
                : "border-neutral-300 dark:border-neutral-700"
            }`}
          />
        ))}
      </div>
    </div>
  );
}

export function ThemeView() {
  useLang();
  const { accent, look } = useTheme();
  const file = useRef<HTMLInputElement>(null);
  const enabled = look.enabled;
  const opacity = typeof look.bgOpacity === "number" ? look.bgOpacity : 100;
  const radius = typeof look.cardRadius === "number" ? look.cardRadius : 24;

  const onFile = (e: ChangeEvent<HTMLInputElement>) => {
    const input = e.target;
    const picked = input.files?.[0];
    if (!picked) return;
    if (picked.size > MAX_PICTURE_BYTES) {
      input.value = "";
      alert(PICTURE_TOO_BIG);
      return;
    }
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === "string") edit({ bgImage: reader.result });
    };
    reader.readAsDataURL(picked);
    // Cleared at once, so choosing the same file again reads it again.
    input.value = "";
  };

  return (
    <div className="mx-auto w-full max-w-3xl px-6 py-8" data-view="theme">
      <h1 className="text-xl font-semibold text-neutral-900 dark:text-neutral-100">{t("theme.title")}</h1>
      <p className="mt-1 text-sm text-neutral-600 dark:text-neutral-400">{t("theme.desc")}</p>

      <div className="mt-6 card">
        <SwitchRow title={t("theme.enable")} hint={t("theme.enableHint")} on={enabled}
          onChange={(v) => patchLook({ enabled: v })} />
      </div>

      <div
        className={`mt-4 flex flex-col gap-4 transition-opacity ${enabled ? "" : "pointer-events-none opacity-40"}`}
        inert={!enabled}
        data-testid="theme-custom"
      >
        <Section title={t("theme.accent")} aside={<Mono>{accent || "default"}</Mono>}>
          <div className="flex flex-wrap items-center gap-3">
            {ACCENT_SWATCHES.map((s) => {
              const selected = s.color === accent;
              return (
                <button
                  key={s.name}
                  type="button"
                  title={s.color ? s.color : t("theme.reset")}
                  aria-label={s.name}
                  aria-pressed={selected}
                  onClick={() => setAccent(s.color)}
                  style={{ background: s.color || RAINBOW }}
                  className={`size-7 cursor-pointer rounded-full transition-transform ${
                    selected
                      ? "scale-110 ring-2 ring-neutral-900 ring-offset-2 ring-offset-neutral-100 dark:ring-white dark:ring-offset-neutral-900"
                      : "hover:scale-105"
                  }`}
                />
              );
            })}
          </div>
          <label className="mt-4 inline-flex cursor-pointer items-center gap-2 text-xs text-neutral-600 dark:text-neutral-300">
            <input
              type="color"
              value={accent && /^#[0-9a-f]{6}$/i.test(accent) ? accent : "#2563eb"}
              onChange={(e) => setAccent(e.target.value)}
              className="size-7 cursor-pointer rounded-full border border-neutral-300 bg-transparent p-0.5 dark:border-neutral-700 [&::-webkit-color-swatch]:rounded-full [&::-webkit-color-swatch]:border-none [&::-webkit-color-swatch-wrapper]:p-0"
            />
            {t("theme.custom")}
          </label>
        </Section>

        <Section title={t("theme.bgColor")}>
          <div className="flex flex-col gap-4">
            <BackgroundRow label={t("theme.bgLight")} value={look.bgColorLight} presets={LIGHT_BACKGROUNDS}
              onPick={(c) => edit({ bgColorLight: c })} />
            <BackgroundRow label={t("theme.bgDark")} value={look.bgColorDark} presets={DARK_BACKGROUNDS}
              onPick={(c) => edit({ bgColorDark: c })} />
          </div>
        </Section>

        <Section title={t("theme.bgOpacity")} aside={<Mono>{opacity}%</Mono>}>
          <Slider value={opacity} min={10} max={100} step={5} label={t("theme.bgOpacity")}
            onChange={(v) => edit({ bgOpacity: v })} />
          <div className="mt-1 flex justify-between text-xs text-neutral-600 dark:text-neutral-400">
            <span>{t("theme.bgTransparent")}</span>
            <span>{t("theme.bgOpaque")}</span>
          </div>
        </Section>

        <Section
          title={t("theme.bgImage")}
          hint={t("theme.bgImageHint")}
          aside={look.bgImage ? (
            <button type="button" className="icon-btn" title={t("theme.removeImage")} aria-label={t("theme.removeImage")}
              onClick={() => edit({ bgImage: "" })}>
              <BinIcon size={16} />
            </button>
          ) : undefined}
        >
          {look.bgImage ? (
            <div className="relative h-40 overflow-hidden rounded-2xl border border-neutral-200 dark:border-neutral-800">
              <img src={look.bgImage} alt="" className="size-full object-cover" />
              <span className="chip absolute right-2 bottom-2">{t("theme.imageApplied")}</span>
            </div>
          ) : (
            <button type="button" onClick={() => file.current?.click()}
              className="flex h-32 w-full cursor-pointer flex-col items-center justify-center gap-2 rounded-2xl border-2 border-dashed border-neutral-300 text-sm text-neutral-600 transition hover:border-neutral-400 dark:border-neutral-700 dark:text-neutral-400 dark:hover:border-neutral-500">
              <PictureIcon size={24} />
              {t("theme.uploadImage")}
            </button>
          )}
          <input ref={file} type="file" accept="image/*" className="hidden" onChange={onFile} data-testid="theme-file" />
        </Section>

        <Section title={t("theme.details")}>
          <div className="flex flex-col gap-4">
            <SwitchRow title={t("theme.border")} hint={t("theme.borderHint")} on={look.borderOn !== false}
              onChange={(v) => edit({ borderOn: v })} />
            <SwitchRow title={t("theme.shadow")} hint={t("theme.shadowHint")} on={look.shadowOn !== false}
              onChange={(v) => edit({ shadowOn: v })} />
            <div>
              <div className="flex items-center justify-between">
                <span className="text-sm font-medium text-neutral-800 dark:text-neutral-100">{t("theme.cardRadius")}</span>
                <Mono>{radius}px</Mono>
              </div>
              <div className="mt-2">
                <Slider value={radius} min={0} max={48} step={4} label={t("theme.cardRadius")}
                  onChange={(v) => edit({ cardRadius: v })} />
              </div>
              <div className="mt-1 flex justify-between text-xs text-neutral-600 dark:text-neutral-400">
                <span>{t("theme.square")}</span>
                <span>{t("theme.rounded")}</span>
              </div>
            </div>
          </div>
        </Section>
      </div>

      <div className="mt-4 flex justify-end">
        <button type="button" className="pill-outline pill-hover" title={t("theme.reset")} onClick={() => resetLook()}>
          <CheckIcon size={16} />
          {t("theme.reset")}
        </button>
      </div>
    </div>
  );
}


export default ThemeView;
