// Files in /dev/shm that another local user may have planted or replaced: how the contract
// opens them, whose it believes, and how it shows what it read from them.
//
// Linux-specific. Every call here may be made on any thread, at any time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace vomu_tolvan_gripper {

/// Opens a file in /dev/shm safely: never follows a symbolic link, never blocks
/// (O_NONBLOCK: a FIFO does not hang the caller), closes on exec, and refuses anything but a
/// regular file with exactly one link and no group or other write bit. Ownership is the
/// caller's to check (st->st_uid). Throws nothing.
/// @param path the file.
/// @param flags the access flags (O_RDONLY, O_RDWR, plus O_CREAT/O_EXCL with `mode` if
/// wanted).
/// @param mode the permission bits of a file O_CREAT makes.
/// @param[out] st the opened file's status, on success.
/// @param[out] error on failure, the path and the reason ("... is a symbolic link:
/// refused").
/// @return the descriptor; -1 on failure, with errno saying why (ENOENT for a missing file,
/// EPERM for a file refused).
int openShmFile(const std::string& path, int flags, mode_t mode, struct stat* st,
                std::string* error);

/// Whether a reader believes files of this owner: its own user's, or root's (the rule the
/// plug-in's attach applies to the records). Throws nothing.
bool trustedOwner(uid_t owner);

/// "uid 0 (root)" or "uid 65534".
/// @throw std::bad_alloc when the text cannot be allocated.
std::string uidText(uid_t uid);

/// Text that came from a file or a peer, fit for a terminal: every control character
/// (below 0x20, DEL, and U+0080..U+009F) and every byte that is not valid UTF-8 is written
/// as \xNN, and a backslash as \\, so no escape sequence reaches the terminal and the
/// original bytes can still be told. Printable text comes back unchanged.
/// @throw std::bad_alloc when the text cannot be allocated.
std::string printableText(const std::string& text);

}  // namespace vomu_tolvan_gripper
