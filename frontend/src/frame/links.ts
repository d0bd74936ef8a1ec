// Addresses the build chooses (CMake options QAV_COMPANION_URL, QAV_COMMUNITY_URL and
// QAV_REPOSITORY_URL, handed to Vite as VITE_QAV_*). An empty one hides its button.
const env = import.meta.env as Record<string, string | undefined>;

export const LINKS = {
  // The companion app's download page: only https, the one scheme its QR code accepts.
  companion: /^https:\/\//i.test(env.VITE_QAV_COMPANION_URL ?? "") ? env.VITE_QAV_COMPANION_URL! : "",
  community: env.VITE_QAV_COMMUNITY_URL ?? "",
  repository: env.VITE_QAV_REPOSITORY_URL ?? "",
};
