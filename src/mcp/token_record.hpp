// What the program remembers of its token rotations, so that a token a
// rotation replaced is never served again, whatever the credential store did
// meanwhile (a keyring waiting for its password prompt drops the rotation's
// write, and may answer later still holding the replaced token).
//
// Kept in "mcp-token-record.json" in the application data folder: the SHA-256
// digests of the tokens rotations replaced, never a token itself, and the
// digest of the last rotation's token while the credential store has not been
// seen to hold it. While such a rotation is awaited, any other stored token is
// older than the rotation and so refused as well.
//
// Several instances of the program may share one data folder: every
// operation re-reads the file under an exclusive flock on
// "mcp-token-record.json.lock" beside it, merges what is on disk with what
// this instance recorded, and writes the whole back (atomically, never
// through a link), so no instance drops the digests another one recorded.
// The lock is waited for a few seconds at most. A lock that cannot be taken
// (another process holds it, or a link, folder or FIFO sits in its place)
// never stops the record from being read, so a replaced token stays refused;
// it only stops this instance writing the record, as problem() says.
// A link, folder, FIFO or anything else that is not a plain file in the
// record's place is left alone: never read, followed or replaced, said in
// the log and by problem(); the record then lasts for the run. Whenever the
// record cannot be written, a rotation is refused before the credential
// store is asked, unless the store can keep the new token at once (unlocked
// and answering): a write it left unanswered may still be made later.
#pragma once

#include "security/data_file.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvelle::mcp {

inline constexpr std::string_view kTokenRecordFile = "mcp-token-record.json";
inline constexpr std::string_view kTokenRecordLockFile = "mcp-token-record.json.lock";

// Replaced digests kept at most; the oldest go first. Only the token a
// credential store still holds can come back, and it is refused as long as a
// rotation is awaited, so this bounds the file without weakening the rule.
inline constexpr std::size_t kTokenRecordLimit = 256;

class TokenRecord {
 public:
  // `folder`: the application data folder; without one nothing is kept on
  // disk and the record lasts for the run.
  explicit TokenRecord(std::optional<std::filesystem::path> folder);

  // Blocking: every call reads the file again. A file that cannot be read or
  // understood refuses every token until the store is seen holding a new one
  // (a new token is safe; a replaced one served again is not). A record that
  // is not a plain file is not read: it refuses only what this run recorded.

  // True when the stored `token` must not be served: a rotation replaced it,
  // or a rotation's token is awaited and `token` is not that one.
  bool refused(std::string_view token);

  // A stored token found refused: recorded as replaced, so it stays refused
  // after the awaited rotation's token is kept.
  void refuse(std::string_view token);

  // Tokens found refused, or replaced by a rotation whose new token the
  // credential store may still take: recorded as replaced, on disk when the
  // file can be written, else for the run.
  void refuse(const std::vector<std::string>& tokens);

  // A rotation: the tokens it `replaced` are refused from now on, and
  // `unkept` (its new token, while the credential store has not taken it) is
  // awaited. Recorded before the store is asked to keep the new token, so
  // that whatever the store does with it later, the record already says what
  // the rotation replaced. An error when the file could not be written; the
  // record in memory then holds the change only when the store took the new
  // token (otherwise the rotation does not happen).
  std::error_code rotate(const std::vector<std::string>& replaced, const std::optional<std::string>& unkept);

  // The last rotate() with `unkept`, whose token the credential store then
  // refused for good: the record is put back as it was before it (the
  // digests only that rotation added go, and the rotation awaited before it
  // is awaited again). An error when the file could not be written; the
  // record, in memory as on disk, then still holds the rotation.
  std::error_code withdraw(const std::string& unkept);

  // The credential store holds the token the server runs on (written or
  // read back): no rotation is awaited any more.
  void kept();

  // True while a rotation's token has not been seen in the credential store.
  bool rotation_awaited();

  // True when every stored token other than an awaited rotation's is
  // refused: a rotation is awaited, or the file was not understood.
  bool refuses_others();

  // The file, when there is a folder.
  std::optional<std::filesystem::path> file() const;

  // What keeps the record from being read or written (something other than
  // a plain file in its place, a lock that cannot be taken), as a sentence
  // for the user; nothing when all is well. Never waits: a lock another
  // process held is tried once more without waiting.
  std::optional<std::string> problem() const;

 private:
  // The data folder, opened, and the flock on the lock file beside the
  // record, held while it lives.
  struct DiskLock {
    int dir = -1;
    security::FileLock lock;
    DiskLock() = default;
    DiskLock(const DiskLock&) = delete;
    DiskLock& operator=(const DiskLock&) = delete;
    ~DiskLock();
  };
  // With mutex_ held: takes the disk lock (`disk`), waiting a few seconds at
  // most, and merges the file into memory. Without a folder nothing is read;
  // when the lock cannot be taken the file is still read and merged, `disk`
  // stays unlocked and save() refuses.
  void load(DiskLock& disk);
  // With mutex_ and the disk lock held.
  std::error_code save(DiskLock& disk);
  bool refused_locked(const std::string& digest);
  void add_replaced(std::string digest);
  // `held_lock`: the problem is another process holding the lock.
  void set_problem(std::optional<std::string> problem, bool held_lock = false);

  std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
  bool unreadable_ = false;  // the file was there but not understood
  bool lock_held_ = false;   // the last wait for the lock ended with another process holding it
  std::vector<std::string> replaced_;
  std::set<std::string> replaced_set_;
  std::optional<std::string> awaited_;
  // What the last rotate() with an unkept token changed, for withdraw().
  struct LastRotation {
    std::string awaited;                // its token's digest
    std::vector<std::string> added;     // digests it added to the replaced
    std::optional<std::string> before;  // the rotation awaited before it
  };
  std::optional<LastRotation> last_rotation_;
  mutable std::mutex problem_mutex_;
  mutable std::optional<std::string> problem_;
  mutable bool problem_is_held_lock_ = false;
};

}  // namespace quorvelle::mcp
