/*
 * login_delay: a failed login is answered only after a fixed delay, so that passwords cannot
 * be tried at speed.
 *
 * The delay is waited out in full: a signal that the server sends to the waiting backend (it
 * catches up with the shared catalogue invalidations, for one, whenever other sessions change
 * many tables) only wakes the sleep, which then goes on for what is left.  A shutdown or an
 * administrator's termination still ends the wait at once.
 *
 * Loaded through shared_preload_libraries; login_delay.milliseconds (default 1000, read on a
 * reload) sets the delay.
 */
#include "postgres.h"

#include "fmgr.h"
#include "libpq/auth.h"
#include "miscadmin.h"
#include "portability/instr_time.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

void		_PG_init(void);

static int	login_delay_ms = 1000;
static ClientAuthentication_hook_type next_hook = NULL;

static void
login_delay_check(Port *port, int status)
{
	if (next_hook)
		next_hook(port, status);
	/* only a refused login: a client that leaves before it answers tried no password */
	if (status == STATUS_ERROR && login_delay_ms > 0)
	{
		instr_time	start;
		instr_time	now;

		INSTR_TIME_SET_CURRENT(start);
		for (;;)
		{
			long		left;

			CHECK_FOR_INTERRUPTS();
			INSTR_TIME_SET_CURRENT(now);
			INSTR_TIME_SUBTRACT(now, start);
			left = login_delay_ms * 1000L - (long) INSTR_TIME_GET_MICROSEC(now);
			if (left <= 0)
				break;
			pg_usleep(left);
		}
	}
}

void
_PG_init(void)
{
	DefineCustomIntVariable("login_delay.milliseconds",
							"Time a refused login waits before its answer.",
							NULL,
							&login_delay_ms,
							1000, 0, INT_MAX / 1000,
							PGC_SIGHUP,
							GUC_UNIT_MS,
							NULL, NULL, NULL);
	MarkGUCPrefixReserved("login_delay");
	next_hook = ClientAuthentication_hook;
	ClientAuthentication_hook = login_delay_check;
}
