// Saved archive passwords as the person manages them: adding (1 to 500 characters after
// trailing line breaks are cut, never twice the same text) and revealing one, and the two ways
// the list stays free of repeats: a password the extraction is asked to remember joins an equal
// saved one, and equal rows saved earlier are folded into one. Passwords are sealed by the vault
// before they reach the store and are never logged; opened texts are wiped after comparing.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/engine.hpp"
#include "store/archives.hpp"

namespace ovik {

// "Passwords are 1 to 500 characters." / "That password is already in the list." (code
// "other"), the vault's or the store's error. Nothing is stored on failure.
Status add_archive_password(Engine& engine, const std::string& value);
// The clear text; "not_found" for an unknown id, the vault's error when it can't be opened.
Result<std::string> reveal_archive_password(Engine& engine, const std::string& id);
// The id of the saved password equal to `clear` byte for byte, storing it sealed when none is:
// what the extraction calls for a typed password that worked and is to be remembered.
Result<std::string> remember_archive_password(Db& db, const std::string& clear);
// Folds saved rows that hold the same text into the first of them in trial order
// (merge_archive_passwords). Rows the vault can't open are left alone.
Status fold_equal_archive_passwords(Db& db);
// The front end's view of each row, in the given order.
std::vector<SavedPassword> saved_passwords_from_rows(const std::vector<ArchivePasswordRow>& rows);

}  // namespace ovik
