#include <velacore/msgb.h>

#include <talloc.h>

extern "C" void *msgb_talloc_ctx_init(void *root_ctx, unsigned int pool_size)
{
	(void)pool_size;
	return talloc_named_const(root_ctx, 0, "msgb");
}
