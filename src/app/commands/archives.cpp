/*
 * Registers the archive and password commands, thin handlers that pass the engine or its store to
 * the queue, password and store functions. The password list, add and remove commands all answer
 * through saved_list, so the screen gets the same kind of list from each. All of them are
 * registered with Runs::Main.
 */
#include "app/commands/archives.hpp"

#include "archive/passwords.hpp"
#include "archive/queue.hpp"
#include "store/archives.hpp"

namespace ovik::app {

namespace {

// Equal passwords saved before the list refused repeats show (and are tried) once.
Result<std::vector<SavedPassword>> saved_list(Engine& engine) {
  // Folding comes before the read, so the rows below are already free of repeats. A failure here
  // fails the whole list.
  if (auto folded = fold_equal_archive_passwords(*engine.db()); !folded)
    return fail(folded.error());
  auto rows = list_archive_passwords(*engine.db());
  if (!rows) return fail(rows.error());
  return saved_passwords_from_rows(*rows);
}

}  // namespace

void register_archive_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("archive_list", Runs::Main, {}, [](E e) { return list_archive_sets(*e->db()); });
  t.add("archive_extract_now", Runs::Main, {"packageId"},
        [](std::string package_id, E e) -> Result<uint64_t> {
          auto queued = queue_package_archives(*e, package_id, true);
          if (!queued) return fail(queued.error());
          // A successful count of zero becomes an error, so the user gets a reason instead of a
          // silent 0; any other count is answered unchanged.
          if (*queued == 0)
            return fail(AppError::other(
                "No archives to unpack in this package (or they're already done)."));
          return *queued;
        });
  // The names stand in the order of the handler's parameters, with the engine last and unnamed;
  // keep the two in step.
  t.add("archive_retry", Runs::Main, {"id", "password", "remember"},
        [](std::string id, std::optional<std::string> password, bool remember, E e) {
          return retry_archive_set(*e, id, password, remember);
        });
  t.add("archive_passwords_list", Runs::Main, {}, [](E e) { return saved_list(*e); });
  t.add("archive_password_add", Runs::Main, {"value"},
        [](std::string value, E e) -> Result<std::vector<SavedPassword>> {
          // A refused password returns its error before the list is read.
          if (auto s = add_archive_password(*e, value); !s) return fail(s.error());
          return saved_list(*e);
        });
  t.add("archive_password_remove", Runs::Main, {"id"},
        [](std::string id, E e) -> Result<std::vector<SavedPassword>> {
          if (auto s = delete_archive_password(*e->db(), id); !s) return fail(s.error());
          return saved_list(*e);
        });
  t.add("archive_password_reveal", Runs::Main, {"id"},
        [](std::string id, E e) { return reveal_archive_password(*e, id); });
}

}  // namespace ovik::app
