// Texts of the theme view, until the front end's shared localisation module takes them over:
// same keys, same stored language ("qav.lang.v1"), same t(key).
export type Lang = "zh" | "en";

const zh: Record<string, string> = {
  "nav.theme": "外观主题",
  "theme.title": "外观主题",
  "theme.desc": "自定义背景、透明度、圆角和边框。所有改动即时生效并自动保存。",
  "theme.enable": "启用外观定制",
  "theme.enableHint": "关闭后恢复默认黑白胶囊风格",
  "theme.accent": "主题色",
  "theme.custom": "自定义颜色",
  "theme.bgColor": "背景颜色",
  "theme.bgLight": "亮色背景",
  "theme.bgDark": "暗色背景",
  "theme.bgOpacity": "背景透明度",
  "theme.bgTransparent": "更透明",
  "theme.bgOpaque": "完全不透明",
  "theme.bgImage": "背景图片",
  "theme.bgImageHint": "支持 JPG / PNG / WEBP，≤5MB",
  "theme.removeImage": "移除图片",
  "theme.uploadImage": "点击上传背景图片",
  "theme.imageApplied": "已应用",
  "theme.details": "外观细节",
  "theme.border": "显示边框",
  "theme.borderHint": "去除卡片 / 按钮的描边",
  "theme.shadow": "显示阴影",
  "theme.shadowHint": "去除卡片投影",
  "theme.cardRadius": "卡片圆角",
  "theme.square": "直角",
  "theme.rounded": "圆润",
  "theme.reset": "恢复默认",
};

const en: Record<string, string> = {
  "nav.theme": "Appearance",
  "theme.title": "Appearance",
  "theme.desc":
    "Customize background, opacity, corner radius and borders. All changes apply instantly and save automatically.",
  "theme.enable": "Enable appearance customization",
  "theme.enableHint": "Turn off to restore default black & white pill style",
  "theme.accent": "Accent color",
  "theme.custom": "Custom color",
  "theme.bgColor": "Background color",
  "theme.bgLight": "Light mode",
  "theme.bgDark": "Dark mode",
  "theme.bgOpacity": "Background opacity",
  "theme.bgTransparent": "More transparent",
  "theme.bgOpaque": "Fully opaque",
  "theme.bgImage": "Background image",
  "theme.bgImageHint": "JPG / PNG / WEBP, ≤5MB",
  "theme.removeImage": "Remove image",
  "theme.uploadImage": "Click to upload background image",
  "theme.imageApplied": "Applied",
  "theme.details": "Details",
  "theme.border": "Show borders",
  "theme.borderHint": "Remove card / button outlines",
  "theme.shadow": "Show shadows",
  "theme.shadowHint": "Remove card drop shadows",
  "theme.cardRadius": "Card corner radius",
  "theme.square": "Square",
  "theme.rounded": "Rounded",
  "theme.reset": "Reset to defaults",
};

function storedLang(): Lang {
  try {
    return localStorage.getItem("qav.lang.v1") === "en" ? "en" : "zh";
  } catch {
    return "zh";
  }
}

let lang: Lang = storedLang();

export function setLang(next: Lang): void {
  lang = next;
}

export function t(key: string): string {
  return (lang === "en" ? en[key] : undefined) ?? zh[key] ?? key;
}
