#pragma once
// A checked folder kept for later uses: walked (PrivateFolder) at the first use, then given again without
// a walk while its path still leads to it (PrivateFolder::current: one lstat and one fstat), else walked
// again. Whatever is done with it goes through its checked descriptor, so a swap between the look and the
// use cannot lead anything elsewhere. Safe to use from several threads.
//
//   KeptFolder intake(home_intake + "/weixin", 3);       // PrivateFolder::open_tail(dir, 3) when needed
//   File log = intake.get().open_record("x.log", O_RDWR | O_APPEND | O_CREAT);
//
// Raises what its walk raises (RefusedEntry, platform::OsError).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "trelmont/fsx/private_folder.hpp"

namespace trelmont::fsx {

class KeptFolder {
 public:
  // The walk that opens the folder, when it is needed.
  using Walk = std::function<PrivateFolder()>;

  // The folder `dir` whose last `private_folders` components are private folders
  // (PrivateFolder::open_tail with `options`).
  KeptFolder(const std::string& dir, std::size_t private_folders, PrivateFolderOptions options = {});
  // The folder `dir` opened by `walk`.
  KeptFolder(std::string dir, Walk walk);
  ~KeptFolder();
  KeptFolder(KeptFolder&&) noexcept;
  KeptFolder& operator=(KeptFolder&&) noexcept;
  KeptFolder(const KeptFolder&) = delete;
  KeptFolder& operator=(const KeptFolder&) = delete;

  const std::string& path() const { return dir_; }
  // The kept folder while it is current, else a new walk (kept from then on). Blocking.
  PrivateFolder get();
  // The kept folder while it is current, without a walk; none otherwise.
  std::optional<PrivateFolder> kept() const;
  // Keeps `folder`, walked by the caller, for later uses.
  void keep(PrivateFolder folder);

 private:
  struct State;
  std::string dir_;
  Walk walk_;
  std::unique_ptr<State> state_;
};

}  // namespace trelmont::fsx
