/*
 * login_delay: refused logins are throttled per user and per client, without a connection
 * slot held while anyone waits.
 *
 * Each (user, client) pair has a budget of LOGIN_BURST logins: a login takes a share of it
 * when it starts, before any password is asked for; a login that succeeds, or ends without
 * an answer, gives its share back at once, and a refused one only after
 * login_delay.milliseconds (default 1000).  A login that finds no share left is refused at
 * once, whatever its password.  So a client tries at most LOGIN_BURST passwords of a user at
 * first and then one per period, however many connections it opens at once or in a row,
 * while its own logins that succeed (a pool opening its sessions together) never run short.
 * Nobody waits: the backend of a refused or throttled login answers and ends within the
 * time of its exchange.  The budget is per user and client, never per user alone, so a
 * client that guesses a user's password, or floods the server with made-up names, locks out
 * neither that user's logins from elsewhere nor anyone else's.  A user name that does not
 * exist is treated exactly as one that does.
 *
 * The client of a connection over loopback is the operating-system user that owns its
 * socket (every local process shares the address 127.0.0.1, and any of them may bind
 * another address of 127/8), found in the kernel's socket table (sock_diag); over the local
 * socket it is the peer's uid; elsewhere its address.  A client whose socket has already
 * been closed reads no answer; such attempts share one client of their own.
 *
 * The share has to be taken before the exchange: once a SCRAM exchange has run, its final
 * message tells the client that the password was right before the authentication hook is
 * called.  The library therefore watches the backend's first authentication request on its
 * way out (the message layer's send function, wrapped until authentication is over) and
 * refuses a login without a share there; the authentication hook settles the share.
 *
 * The budgets live in a table of fixed size in shared memory; an entry whose budget is whole
 * again is free, and when every entry a key may take is in use, the one nearest to whole
 * gives way.
 *
 * tarvex.connections_per_login (default 64) is the connection limit that the stand-in gives
 * each login it makes (tarvex.create_user; tarvex/README.md); the server enforces it as the
 * role's CONNECTION LIMIT.
 *
 * Loaded through shared_preload_libraries; both settings are read on a reload.
 */
#include "postgres.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/inet_diag.h>
#include <unistd.h>

#include "common/hashfn.h"
#include "fmgr.h"
#include "libpq/auth.h"
#include "libpq/libpq.h"
#include "libpq/libpq-be.h"
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "storage/spin.h"
#include "utils/guc.h"
#include "utils/timestamp.h"

PG_MODULE_MAGIC;

void		_PG_init(void);

static int	period_ms = 1000;
static int	connections_per_login = 64;

/* logins of a (user, client) pair at once, or refused within one period */
#define LOGIN_BURST 32

/* the table of budgets: a power of two of entries, a key probes a run of them */
#define ENTRIES 65536
#define PROBES 32

/*
 * A budget, kept as the time at which it is whole again: each share out moves that time one
 * period further, each share back one period nearer; a share is left while that time is
 * less than LOGIN_BURST periods ahead.
 */
typedef struct Budget
{
	uint64		key;			/* 0: never used */
	TimestampTz whole_at;
} Budget;

typedef struct Throttle
{
	slock_t		mutex;
	uint64		seed;			/* of the keys' hash: no client can aim at an entry */
	Budget		budgets[ENTRIES];
} Throttle;

static Throttle *throttle = NULL;

static ClientAuthentication_hook_type next_auth_hook = NULL;
static shmem_request_hook_type next_shmem_request_hook = NULL;
static shmem_startup_hook_type next_shmem_startup_hook = NULL;

/* this backend's login: whether it was looked at, its key, and whether it holds a share */
static bool decided = false;
static uint64 login_key = 0;
static bool holds_share = false;

/* --- the client of a connection --------------------------------------------------------- */

typedef enum
{
	CLIENT_UID,					/* a local process of this uid */
	CLIENT_ADDRESS,				/* a remote address */
	CLIENT_GONE					/* a socket already closed */
} ClientKind;

typedef struct Client
{
	uint8		kind;
	uint8		address[16];
	uint32		uid;
} Client;

static bool
is_loopback(const struct sockaddr_storage *a, struct in_addr *v4)
{
	if (a->ss_family == AF_INET)
	{
		const struct sockaddr_in *in = (const struct sockaddr_in *) a;

		*v4 = in->sin_addr;
		return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
	}
	if (a->ss_family == AF_INET6)
	{
		const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *) a;

		if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
		{
			memcpy(v4, &in6->sin6_addr.s6_addr[12], 4);
			return in6->sin6_addr.s6_addr[12] == 127;
		}
		return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
	}
	return false;
}

static uint16
port_of(const struct sockaddr_storage *a)
{
	if (a->ss_family == AF_INET)
		return ((const struct sockaddr_in *) a)->sin_port;
	return ((const struct sockaddr_in6 *) a)->sin6_port;
}

/*
 * The owner of the client's end of a loopback connection, from the kernel's socket table:
 * the socket whose local address is the client's and whose peer is this backend's.  Returns
 * CLIENT_UID with the uid, CLIENT_GONE when that socket is closed (no longer any process's),
 * or CLIENT_ADDRESS when the table could not be asked.
 */
static ClientKind
loopback_owner(const struct sockaddr_storage *client, const struct sockaddr_storage *server,
			   uint32 *uid)
{
	struct
	{
		struct nlmsghdr nlh;
		struct inet_diag_req_v2 req;
	}			request;
	struct sockaddr_nl kernel;
	struct timeval timeout = {0, 500000};
	struct in_addr c4 = {0},
				s4 = {0};
	char		buf[4096];
	ssize_t		n;
	int			fd;
	ClientKind	result = CLIENT_ADDRESS;
	bool		v4;

	if (!is_loopback(client, &c4) || !is_loopback(server, &s4))
		return CLIENT_ADDRESS;
	v4 = client->ss_family == AF_INET ||
		IN6_IS_ADDR_V4MAPPED(&((const struct sockaddr_in6 *) client)->sin6_addr);

	memset(&request, 0, sizeof(request));
	request.nlh.nlmsg_len = sizeof(request);
	request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	request.nlh.nlmsg_flags = NLM_F_REQUEST;
	request.nlh.nlmsg_seq = 1;
	request.req.sdiag_family = v4 ? AF_INET : AF_INET6;
	request.req.sdiag_protocol = IPPROTO_TCP;
	request.req.idiag_states = ~0U;
	request.req.id.idiag_sport = port_of(client);
	request.req.id.idiag_dport = port_of(server);
	request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
	request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
	if (v4)
	{
		memcpy(request.req.id.idiag_src, &c4, 4);
		memcpy(request.req.id.idiag_dst, &s4, 4);
	}
	else
	{
		memcpy(request.req.id.idiag_src,
			   &((const struct sockaddr_in6 *) client)->sin6_addr, 16);
		memcpy(request.req.id.idiag_dst,
			   &((const struct sockaddr_in6 *) server)->sin6_addr, 16);
	}

	fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
	if (fd < 0)
		return CLIENT_ADDRESS;
	(void) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	memset(&kernel, 0, sizeof(kernel));
	kernel.nl_family = AF_NETLINK;
	if (sendto(fd, &request, sizeof(request), 0, (struct sockaddr *) &kernel,
			   sizeof(kernel)) == sizeof(request) &&
		(n = recv(fd, buf, sizeof(buf), 0)) > 0)
	{
		struct nlmsghdr *h;
		int			left = (int) n;

		for (h = (struct nlmsghdr *) buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
		{
			if (h->nlmsg_type == NLMSG_ERROR)
			{
				struct nlmsgerr *e = (struct nlmsgerr *) NLMSG_DATA(h);

				if (e->error == -ENOENT)
					result = CLIENT_GONE;
				break;
			}
			if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY)
			{
				struct inet_diag_msg *m = (struct inet_diag_msg *) NLMSG_DATA(h);

				/* a closed socket has no inode (and reads as root's) */
				if (m->idiag_inode == 0)
					result = CLIENT_GONE;
				else
				{
					*uid = m->idiag_uid;
					result = CLIENT_UID;
				}
				break;
			}
		}
	}
	close(fd);
	return result;
}

static void
client_of(Port *port, Client *c)
{
	const struct sockaddr_storage *raddr = &port->raddr.addr;

	memset(c, 0, sizeof(*c));
	if (raddr->ss_family == AF_UNIX)
	{
		uid_t		uid;
		gid_t		gid;

		if (getpeereid(port->sock, &uid, &gid) == 0)
		{
			c->kind = CLIENT_UID;
			c->uid = (uint32) uid;
		}
		else
			c->kind = CLIENT_GONE;
		return;
	}
	c->kind = loopback_owner(raddr, &port->laddr.addr, &c->uid);
	if (c->kind == CLIENT_ADDRESS)
	{
		if (raddr->ss_family == AF_INET)
			memcpy(c->address, &((const struct sockaddr_in *) raddr)->sin_addr, 4);
		else if (raddr->ss_family == AF_INET6)
			memcpy(c->address, &((const struct sockaddr_in6 *) raddr)->sin6_addr, 16);
	}
	else
		c->uid = c->kind == CLIENT_UID ? c->uid : 0;
}

/* --- the budgets ------------------------------------------------------------------------ */

static uint64
key_of(const Client *c, const char *user)
{
	size_t		ulen = strlen(user);
	unsigned char *buf = palloc(sizeof(Client) + ulen);
	uint64		key;

	memcpy(buf, c, sizeof(Client));
	memcpy(buf + sizeof(Client), user, ulen);
	key = hash_bytes_extended(buf, sizeof(Client) + ulen, throttle->seed);
	pfree(buf);
	return key == 0 ? 1 : key;
}

static int64
period(void)
{
	return (int64) period_ms * 1000;
}

/* takes a share of the key's budget; false when none is left */
static bool
take_share(uint64 key, TimestampTz now)
{
	uint32		at = (uint32) (key >> 32) & (ENTRIES - 1);
	Budget	   *b = NULL;
	bool		taken = true;
	int			i;

	SpinLockAcquire(&throttle->mutex);
	for (i = 0; i < PROBES; i++)
	{
		Budget	   *e = &throttle->budgets[(at + i) & (ENTRIES - 1)];

		if (e->key == key)
		{
			b = e;
			break;
		}
		/* else a free entry, or the one nearest to whole */
		if (b == NULL || (b->whole_at > now && e->whole_at < b->whole_at))
			b = e;
	}
	if (b->key != key)
	{
		b->key = key;
		b->whole_at = now;
	}
	if (b->whole_at - now > (LOGIN_BURST - 1) * period())
		taken = false;
	else
		b->whole_at = Max(b->whole_at, now) + period();
	SpinLockRelease(&throttle->mutex);
	return taken;
}

/* gives a share of the key's budget back */
static void
give_back(uint64 key)
{
	uint32		at = (uint32) (key >> 32) & (ENTRIES - 1);
	int			i;

	SpinLockAcquire(&throttle->mutex);
	for (i = 0; i < PROBES; i++)
	{
		Budget	   *e = &throttle->budgets[(at + i) & (ENTRIES - 1)];

		if (e->key == key)
		{
			e->whole_at -= period();
			break;
		}
	}
	SpinLockRelease(&throttle->mutex);
}

/* a backend that ends before its login was settled (a time-out) tried no password */
static void
give_back_at_exit(int code, Datum arg)
{
	if (holds_share)
		give_back(login_key);
	holds_share = false;
}

/* --- the login ---------------------------------------------------------------------------- */

static const PQcommMethods *socket_methods = NULL;

/* the login is looked at once: its key, and its share of the budget or a refusal */
static void
decide(Port *port)
{
	Client		c;

	decided = true;
	if (throttle == NULL || port == NULL || port->user_name == NULL || period_ms <= 0)
		return;
	client_of(port, &c);
	login_key = key_of(&c, port->user_name);
	if (!take_share(login_key, GetCurrentTimestamp()))
	{
		PqCommMethods = socket_methods;
		ereport(FATAL,
				(errcode(ERRCODE_INVALID_AUTHORIZATION_SPECIFICATION),
				 errmsg("login of user \"%s\" refused: too many logins of that user from "
						"this client failed just now", port->user_name),
				 errdetail("One more is allowed every %d ms.", period_ms),
				 errhint("Try again in a moment.")));
	}
	holds_share = true;
	before_shmem_exit(give_back_at_exit, (Datum) 0);
}

/*
 * The message layer during authentication: the first request for credentials is held back
 * for a throttled login.
 */
static int
watch_putmessage(char msgtype, const char *s, size_t len)
{
	if (msgtype == 'R' && !decided)
		decide(MyProcPort);
	return socket_methods->putmessage(msgtype, s, len);
}

static void
watch_putmessage_noblock(char msgtype, const char *s, size_t len)
{
	if (msgtype == 'R' && !decided)
		decide(MyProcPort);
	socket_methods->putmessage_noblock(msgtype, s, len);
}

static void
watch_comm_reset(void)
{
	socket_methods->comm_reset();
}

static int
watch_flush(void)
{
	return socket_methods->flush();
}

static int
watch_flush_if_writable(void)
{
	return socket_methods->flush_if_writable();
}

static bool
watch_is_send_pending(void)
{
	return socket_methods->is_send_pending();
}

static const PQcommMethods watch_methods = {
	watch_comm_reset,
	watch_flush,
	watch_flush_if_writable,
	watch_is_send_pending,
	watch_putmessage,
	watch_putmessage_noblock
};

static void
login_done(Port *port, int status)
{
	if (next_auth_hook)
		next_auth_hook(port, status);
	if (PqCommMethods == &watch_methods)
		PqCommMethods = socket_methods;
	/* a method without a request for credentials (peer) is looked at here */
	if (!decided && status != STATUS_EOF)
		decide(port);
	/* a refused login keeps its share for a period; any other gives it back now */
	if (holds_share && status != STATUS_ERROR)
		give_back(login_key);
	holds_share = false;
}

/* --- shared memory ------------------------------------------------------------------------ */

static void
throttle_request(void)
{
	if (next_shmem_request_hook)
		next_shmem_request_hook();
	RequestAddinShmemSpace(MAXALIGN(sizeof(Throttle)));
}

static void
throttle_startup(void)
{
	bool		found;

	if (next_shmem_startup_hook)
		next_shmem_startup_hook();
	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	throttle = ShmemInitStruct("login_delay", sizeof(Throttle), &found);
	if (!found)
	{
		memset(throttle, 0, sizeof(Throttle));
		SpinLockInit(&throttle->mutex);
		if (!pg_strong_random(&throttle->seed, sizeof(throttle->seed)))
			throttle->seed = (uint64) GetCurrentTimestamp() ^ (uint64) getpid();
	}
	LWLockRelease(AddinShmemInitLock);
}

void
_PG_init(void)
{
	if (!process_shared_preload_libraries_in_progress)
		ereport(ERROR,
				(errmsg("login_delay must be loaded through shared_preload_libraries")));
	DefineCustomIntVariable("login_delay.milliseconds",
							"Time after which a refused login's share of the budget of "
							"its user and client comes back.",
							NULL,
							&period_ms,
							1000, 0, INT_MAX / 1000,
							PGC_SIGHUP,
							GUC_UNIT_MS,
							NULL, NULL, NULL);
	MarkGUCPrefixReserved("login_delay");
	DefineCustomIntVariable("tarvex.connections_per_login",
							"Connection limit of each login that tarvex.create_user makes "
							"(-1: none).",
							NULL,
							&connections_per_login,
							64, -1, MAX_BACKENDS,
							PGC_SIGHUP,
							0,
							NULL, NULL, NULL);
	next_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = throttle_request;
	next_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = throttle_startup;
	next_auth_hook = ClientAuthentication_hook;
	ClientAuthentication_hook = login_done;
	/* every backend forked from here starts its authentication with the watch */
	socket_methods = PqCommMethods;
	PqCommMethods = &watch_methods;
}
