#pragma once
// A home folder for a child that must not write into the user's: a new private folder whose
// entries link to those of the user's home (HOME), and for ".config", ".cache", ".local/share"
// and ".local/state" a folder of its own whose entries link one level deeper. What is installed
// under the home (version managers, toolchains, their settings) answers as usual, while a file
// or folder the child creates at those levels lands here, and goes with this object. A child that
// writes into a file or folder that already exists still reaches the user's.
//
// One thread makes and drops it; its environment changes may be handed to children on any
// thread in between.
#include <filesystem>
#include <vector>

#include "proc/process.hpp"

namespace proc {

class ShadowHome {
 public:
  ShadowHome();
  ~ShadowHome();  // removes the folder; links are removed, never followed
  ShadowHome(const ShadowHome&) = delete;
  ShadowHome& operator=(const ShadowHome&) = delete;

  // False when the folder could not be made (env() is then empty).
  bool ok() const { return !dir_.empty(); }
  // HOME set to the folder, and each XDG_*_HOME that points into the user's home moved into it.
  const std::vector<EnvChange>& env() const { return env_; }

 private:
  std::filesystem::path dir_;
  std::vector<EnvChange> env_;
};

}  // namespace proc
