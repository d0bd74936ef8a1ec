#pragma once
// Chat sessions and the session store ("sessions.json").
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/records.hpp"

namespace session {

struct Session {
  std::string id;
  std::string title;
  std::string created;
  std::string updated;
  std::vector<ai::ChatMessage> messages;
  bool favorite = false;
  std::string color;

  // A fresh session: 32-hex-digit id, the trimmed title or "新对话", both times now.
  static Session make(std::string_view title);
  // `updated` becomes now.
  void touch();
  // The first 40 characters of the last non-system message, line feeds as spaces.
  std::string preview() const;
};

struct SessionStore {
  std::vector<Session> sessions;
  std::string active;
  // Ids of deleted sessions, newest last, so that a deletion in one process is not undone by
  // another process that still holds the session. Bounded by kMaxDeleted.
  std::vector<std::string> deleted;

  static constexpr size_t kMaxDeleted = 2000;

  // Removes the session and remembers the deletion; false when no session has `id`.
  bool remove(std::string_view id);
  // Keeps the store from becoming empty: adds a "新对话" session when it has none.
  void ensure_not_empty();

  // The session named by `active`, else the first; null only for an empty store.
  Session* active_mut();
  Session* get_mut(std::string_view id);
  // The session with `id`, appended as a new "新对话" session when there is none.
  Session& get_or_create_mut(std::string_view id);

  // The store of a process at start: "sessions.json", else one "默认对话" session holding the
  // legacy "chats.json" messages. Writes nothing.
  static SessionStore load(const std::filesystem::path& data_dir);
};

// Brings `file` (what another process wrote) into `mem`: sessions deleted on either side go,
// unknown sessions are appended, and a file session replaces the memory one when its `updated`
// is later. `active` is left alone.
void merge_into(SessionStore& mem, SessionStore file);

// Reads a whole store file; none on any failure.
std::optional<SessionStore> read_json(const std::filesystem::path& path);

}  // namespace session

template <>
struct util::json::Record<session::Session> {
  using T = session::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),
                 field("title", &T::title),
                 field("created", &T::created),
                 field("updated", &T::updated),
                 field("messages", &T::messages, kDefault),
                 field("favorite", &T::favorite, kDefault),
                 field("color", &T::color, kDefault)};
};

template <>
struct util::json::Record<session::SessionStore> {
  using T = session::SessionStore;
  static constexpr std::string_view name = "SessionStore";
  static constexpr auto fields =
      std::tuple{field("sessions", &T::sessions, kDefault), field("active", &T::active, kDefault),
                 field("deleted", &T::deleted, kDefault | kSkipIfEmpty)};
};
