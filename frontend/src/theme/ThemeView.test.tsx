import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ACCENT_KEY, LOOK_KEY, getTheme, resetThemeForTests, startTheme } from "./store";
import { Switch } from "./Switch";
import { MAX_PICTURE_BYTES, ThemeView } from "./ThemeView";

const storedLook = () => JSON.parse(localStorage.getItem(LOOK_KEY)!);

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = "";
  document.documentElement.removeAttribute("style");
  resetThemeForTests();
  startTheme();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("switch", () => {
  test.each([
    [true, false],
    [false, true],
  ])("on=%s reports %s; disabled reports nothing", (on, wanted) => {
    const onChange = vi.fn();
    const { rerender } = render(<Switch on={on} onChange={onChange} label="s" />);
    const sw = screen.getByRole("switch");
    expect(sw.getAttribute("aria-checked")).toBe(String(on));
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledWith(wanted);
    rerender(<Switch on={on} onChange={onChange} label="s" disabled />);
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledTimes(1);
  });
});

describe("theme view", () => {
  test("swatches set the accent; the chosen one is marked; default clears it", () => {
    render(<ThemeView />);
    expect(screen.getByRole("button", { name: "orange" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "violet" }));
    expect(localStorage.getItem(ACCENT_KEY)).toBe("#7c3aed");
    expect(screen.getByRole("button", { name: "violet" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("#7c3aed")).toBeTruthy();
    const byDefault = screen.getByRole("button", { name: "default" });
    expect(byDefault.getAttribute("title")).toBe("恢复默认");
    fireEvent.click(byDefault);
    expect(localStorage.getItem(ACCENT_KEY)).toBe("");
    expect(byDefault.getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("default")).toBeTruthy();
  });

  test("details, colours and the enable switch change only their field; reset keeps the accent", () => {
    render(<ThemeView />);
    fireEvent.click(screen.getByRole("switch", { name: "显示阴影" }));
    fireEvent.click(screen.getByRole("button", { name: "#0f172a" }));
    fireEvent.change(screen.getByRole("slider", { name: "卡片圆角" }), { target: { value: "8" } });
    expect(storedLook()).toMatchObject({ shadowOn: false, bgColorDark: "#0f172a", cardRadius: 8, borderOn: true });
    expect(screen.getByRole("button", { name: "#0f172a" }).getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(screen.getByRole("switch", { name: "启用外观定制" }));
    expect(storedLook()).toMatchObject({ enabled: false, shadowOn: false, cardRadius: 8 });
    expect(screen.getByTestId("theme-custom").className).toContain("pointer-events-none");
    expect(document.documentElement.classList.contains("no-shadow")).toBe(false);

    fireEvent.click(screen.getByRole("button", { name: "violet" }));
    fireEvent.click(screen.getAllByRole("button", { name: /恢复默认/ }).at(-1)!);
    expect(storedLook()).toMatchObject({ enabled: true, shadowOn: true, cardRadius: 24, bgColorDark: "#18181b" });
    expect(localStorage.getItem(ACCENT_KEY)).toBe("#7c3aed");
  });

  test("a picture over 5 MB is refused with the alert; a smaller one is read and shown", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    render(<ThemeView />);
    const input = screen.getByTestId("theme-file") as HTMLInputElement;
    const big = new File(["x"], "big.png", { type: "image/png" });
    Object.defineProperty(big, "size", { value: MAX_PICTURE_BYTES + 1 });
    fireEvent.change(input, { target: { files: [big] } });
    expect(alert).toHaveBeenCalledWith("图片不能超过 5MB");
    expect(getTheme().look.bgImage).toBe("");

    const small = new File([new Uint8Array([137, 80, 78, 71])], "bg.png", { type: "image/png" });
    await act(async () => {
      fireEvent.change(input, { target: { files: [small] } });
    });
    await waitFor(() => expect(getTheme().look.bgImage).toBe("data:image/png;base64,iVBORw=="));
    expect(alert).toHaveBeenCalledTimes(1);
    expect(screen.getByText("已应用")).toBeTruthy();
    expect(document.documentElement.classList.contains("has-bg-image")).toBe(true);
    expect(localStorage.getItem(LOOK_KEY)).not.toContain("base64");

    fireEvent.click(screen.getByRole("button", { name: "移除图片" }));
    expect(getTheme().look.bgImage).toBe("");
    expect(screen.getByText("点击上传背景图片")).toBeTruthy();
  });
});
