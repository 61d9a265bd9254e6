/*
 * Directory under which VM progress handles find their mapped files.
 */
#include "cloudos/vm_progress_info.h"

namespace cloudos {

const char* const VM_Progress_Info_Conf::prefix = "/var/opt/lumetra/quorvel3/$COMPONENT/act/cloudos";

}  // namespace cloudos
