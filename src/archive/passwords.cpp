/*
 * Adds, reveals and de-duplicates saved passwords that are stored sealed. Equality is judged on
 * the clear text, so adding, remembering and folding first list the rows and open them into a
 * holder that wipes itself, then compare. A text without a match is sealed and inserted, while
 * folding merges the rows that match.
 */
#include "archive/passwords.hpp"

#include <optional>

#include <openssl/crypto.h>

#include "core/unicode.hpp"
#include "store/vault.hpp"

namespace ovik {

namespace {

// Opened texts of the rows, in their order; none for a row the vault can't open. Wiped on
// destruction.
struct OpenedPasswords {
  explicit OpenedPasswords(const std::vector<ArchivePasswordRow>& rows) {
    texts.reserve(rows.size());
    for (const auto& row : rows) {
      auto clear = unseal_secret(row.value_enc);
      // A row that can't be opened still gets a slot, which keeps texts[i] beside rows[i]. Callers
      // use an index from find to pick the row, so skipping one would return the wrong id.
      texts.push_back(clear ? std::optional<std::string>(std::move(*clear)) : std::nullopt);
    }
  }
  ~OpenedPasswords() {
    for (auto& t : texts)
      if (t) OPENSSL_cleanse(t->data(), t->size());
  }
  // Deleting the copies also keeps a move from being generated, so the texts have a single owner
  // to wipe them.
  OpenedPasswords(const OpenedPasswords&) = delete;
  OpenedPasswords& operator=(const OpenedPasswords&) = delete;

  // The index of the first row equal to `clear`.
  std::optional<size_t> find(std::string_view clear) const {
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i] && *texts[i] == clear) return i;
    return std::nullopt;
  }

  std::vector<std::optional<std::string>> texts;
};

Result<std::string> store_sealed(Db& db, std::string_view clear) {
  auto sealed = seal_secret(clear);
  if (!sealed) return fail(sealed.error());
  return insert_archive_password(db, *sealed);
}

}  // namespace

Status add_archive_password(Engine& engine, const std::string& value) {
  std::string_view v = value;
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  // Counted after the trailing line breaks are cut, so a value made only of them comes to 0 and is
  // refused; 500 passes and 501 doesn't.
  const size_t chars = count_scalars(v);
  if (chars == 0 || chars > 500) return fail(AppError::other("Passwords are 1 to 500 characters."));
  Db& db = *engine.db();
  auto rows = list_archive_passwords(db);
  if (!rows) return fail(rows.error());
  if (OpenedPasswords(*rows).find(v))
    return fail(AppError::other("That password is already in the list."));
  if (auto id = store_sealed(db, v); !id) return fail(id.error());
  return {};
}

Result<std::string> reveal_archive_password(Engine& engine, const std::string& id) {
  auto rows = list_archive_passwords(*engine.db());
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    if (row.id == id) return unseal_secret(row.value_enc);
  }
  return fail(AppError::not_found());
}

Result<std::string> remember_archive_password(Db& db, const std::string& clear) {
  auto rows = list_archive_passwords(db);
  if (!rows) return fail(rows.error());
  // The matching row's own id goes back, so the caller's hit lands on that row.
  if (auto i = OpenedPasswords(*rows).find(clear)) return (*rows)[*i].id;
  return store_sealed(db, clear);
}

Status fold_equal_archive_passwords(Db& db) {
  auto rows = list_archive_passwords(db);
  if (!rows) return fail(rows.error());
  const OpenedPasswords opened(*rows);
  // drops[k] collects the ids to merge into row k, and stays empty for a row that has no later
  // repeat.
  std::vector<std::vector<std::string>> drops(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    if (!opened.texts[i]) continue;
    // Row i matches at least itself, so the result is never empty here. For texts A, B, A, A, rows
    // 2 and 3 both find row 0, and drops[0] gets their two ids.
    const size_t first = *opened.find(*opened.texts[i]);
    if (first == i) continue;
    drops[first].push_back((*rows)[i].id);
  }
  for (size_t i = 0; i < rows->size(); ++i) {
    if (drops[i].empty()) continue;
    if (auto s = merge_archive_passwords(db, (*rows)[i].id, drops[i]); !s) return s;
  }
  return {};
}

std::vector<SavedPassword> saved_passwords_from_rows(const std::vector<ArchivePasswordRow>& rows) {
  std::vector<SavedPassword> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(saved_password_view(row));
  return out;
}

}  // namespace ovik
