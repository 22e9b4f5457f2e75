// The media service's name for the shared picture record.
#pragma once

#include "interfaces/picture.h"

namespace hovar::streamd {

using YCbCrPicture = hovar::YCbCrPicture;

}  // namespace hovar::streamd
