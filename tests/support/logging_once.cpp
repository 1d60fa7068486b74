#include "logging_once.h"

#include <talloc.h>

#include <gwcore/debug.h>

int test_logging_once()
{
	static int rc = [] {
		void *root = talloc_named_const(nullptr, 1, "test root");

		if (!root || vela_init_logging2(root, &log_info) != 0 || !vela_stderr_target)
			return -1;
		return 0;
	}();

	return rc;
}
