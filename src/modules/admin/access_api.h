// The administration module's endpoints of groups and users (who may do what), and of the
// page "system" (statistics and version).
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace avto::http {
class Router;
}

namespace avto::modules::admin {

// "/admin/groupsform", "/admin/groupsupdate", "/admin/groupstable": the group editor, which
// shows and saves a group's rights text as one choice per access-right group (`groups`:
// their titles, in the order of the rights characters).
Status AddGroupRoutes(http::Router& router, std::vector<std::string> groups);
// "/admin/usersupdate": saving a user with his password.
Status AddUserRoutes(http::Router& router);
// "/admin/stats" and "/admin/version".
Status AddSystemRoutes(http::Router& router);
// "/admin/backup", "/admin/backupset", "/admin/backupstatus", "/admin/backupstart" and
// "/admin/restore": copies of the workspace in the object store.
Status AddBackupRoutes(http::Router& router);

}  // namespace avto::modules::admin
