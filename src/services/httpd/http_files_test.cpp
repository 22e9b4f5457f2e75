#include "services/httpd/http_files.h"
