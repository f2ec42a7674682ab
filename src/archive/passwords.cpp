#include "archive/passwords.hpp"

#include <openssl/crypto.h>

#include "core/unicode.hpp"
#include "store/vault.hpp"

namespace ovik {

Status add_archive_password(Engine& engine, const std::string& value) {
  std::string_view v = value;
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  const size_t chars = count_scalars(v);
  if (chars == 0 || chars > 500) return fail(AppError::other("Passwords are 1 to 500 characters."));
  Db& db = *engine.db();
  auto rows = list_archive_passwords(db);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    auto clear = unseal_secret(row.value_enc);
    if (!clear) continue;
    const bool same = *clear == v;
    OPENSSL_cleanse(clear->data(), clear->size());
    if (same) return fail(AppError::other("That password is already in the list."));
  }
  auto sealed = seal_secret(v);
  if (!sealed) return fail(sealed.error());
  if (auto id = insert_archive_password(db, *sealed); !id) return fail(id.error());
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

std::vector<SavedPassword> saved_passwords_from_rows(const std::vector<ArchivePasswordRow>& rows) {
  std::vector<SavedPassword> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(saved_password_view(row));
  return out;
}

}  // namespace ovik
