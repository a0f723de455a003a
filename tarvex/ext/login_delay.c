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
 * Logins in progress are bounded per client too: a connection holds a process of the server
 * (and, from its startup packet on, a connection slot) until its login is through or
 * authentication_timeout has passed, whether or not its client ever sends anything.  A
 * client may have PENDING_PER_CLIENT of them at once; a connection past them is refused as
 * it arrives, before its startup packet is looked at.  The library sees a connection
 * arrive where the server logs it (log_connections: the log hook is the one place where a
 * library runs in a new backend before its startup packet is read), and otherwise at the
 * first request for credentials.  A refusal ahead of the startup packet answers the
 * client's encryption request first, so that the client shows the server's reason.  Each
 * login in progress has an entry of a table in shared memory, made as it arrives and
 * dropped when its authentication is over or its process ends; a backend that times out
 * before its startup packet leaves without running any exit callback, so an entry older
 * than authentication_timeout is dropped when its process is found gone.
 *
 * tarvex.connections_per_login (default 64) is the connection limit that the stand-in gives
 * each login it makes (tarvex.create_user; tarvex/README.md); the server enforces it as the
 * role's CONNECTION LIMIT.
 *
 * Loaded through shared_preload_libraries; both settings are read on a reload.
 */
#include "postgres.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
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
#include "port/pg_bswap.h"
#include "postmaster/postmaster.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "storage/shmem.h"
#include "storage/spin.h"
#include "utils/elog.h"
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
 * logins of one client in progress at once: twice what the processes of one operating-system
 * user need at the most (four processes, each with a pool of 16 sessions opening together),
 * and less than half of the slots that are not the superuser's (max_connections 300)
 */
#define PENDING_PER_CLIENT 128
/* the table of logins in progress: more than the server has processes for connections */
#define PENDING_ENTRIES 2048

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

static ClientAuthentication_hook_type next_auth_hook = NULL;
static shmem_request_hook_type next_shmem_request_hook = NULL;
static shmem_startup_hook_type next_shmem_startup_hook = NULL;

/* the message layer of the server, which the library's watches pass everything on to */
static const PQcommMethods *socket_methods = NULL;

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

/* a login in progress */
typedef struct Pending
{
	pid_t		pid;			/* 0: a free entry */
	uint64		started;		/* the process's start (0: unknown): a pid used again */
	TimestampTz since;
	Client		client;
} Pending;

typedef struct Throttle
{
	slock_t		mutex;
	uint64		seed;			/* of the keys' hash: no client can aim at an entry */
	Budget		budgets[ENTRIES];
	slock_t		pending_mutex;
	Pending		pending[PENDING_ENTRIES];
} Throttle;

static Throttle *throttle = NULL;

/* this backend's client (once looked up), and its entry among the logins in progress */
static Client this_client;
static bool client_known = false;
static bool arrived = false;
static int	pending_at = -1;		/* -1: none */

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

/* the client of this backend's connection, looked up once */
static const Client *
this_client_of(Port *port)
{
	if (!client_known)
		client_of(port, &this_client);
	client_known = true;
	return &this_client;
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

/* --- the logins in progress --------------------------------------------------------------- */

/*
 * The start time of process pid (clock ticks after boot, /proc/<pid>/stat): 0 when it has
 * ended (a zombie included), PG_UINT64_MAX when that cannot be read.
 */
static uint64
process_start(pid_t pid)
{
	char		path[64];
	char		buf[1024];
	char	   *p;
	unsigned long long start;
	ssize_t		n;
	int			fd;
	int			field;

	snprintf(path, sizeof(path), "/proc/%d/stat", (int) pid);
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? 0 : PG_UINT64_MAX;
	n = read(fd, buf, sizeof(buf) - 1);
	if (n < 0 && errno == ESRCH)
		n = 0;
	close(fd);
	if (n <= 0)
		return n == 0 ? 0 : PG_UINT64_MAX;
	buf[n] = '\0';
	/* the name in parentheses may hold anything; the state follows the last ')' */
	p = strrchr(buf, ')');
	if (p == NULL || p[1] != ' ')
		return PG_UINT64_MAX;
	p += 2;
	if (*p == 'Z' || *p == 'X')
		return 0;
	for (field = 3; field < 22; field++)
	{
		p = strchr(p, ' ');
		if (p == NULL)
			return PG_UINT64_MAX;
		p++;
	}
	if (sscanf(p, "%llu", &start) != 1)
		return PG_UINT64_MAX;
	return (uint64) start;
}

static bool
same_client(const Pending *e, const Client *c)
{
	return memcmp(&e->client, c, sizeof(Client)) == 0;
}

/*
 * Takes an entry for this backend's login unless its client has PENDING_PER_CLIENT logins in
 * progress already or the table is full (*full).
 */
static bool
take_pending(const Client *c, uint64 started, TimestampTz now, bool *full)
{
	int			n = 0;
	int			free_at = -1;
	int			i;

	SpinLockAcquire(&throttle->pending_mutex);
	for (i = 0; i < PENDING_ENTRIES; i++)
	{
		Pending    *e = &throttle->pending[i];

		if (e->pid == 0)
		{
			if (free_at < 0)
				free_at = i;
		}
		else if (same_client(e, c))
			n++;
	}
	if (n < PENDING_PER_CLIENT && free_at >= 0)
	{
		Pending    *e = &throttle->pending[free_at];

		e->pid = MyProcPid;
		e->started = started;
		e->since = now;
		memcpy(&e->client, c, sizeof(Client));
		pending_at = free_at;
	}
	SpinLockRelease(&throttle->pending_mutex);
	*full = free_at < 0;
	return pending_at >= 0;
}

/*
 * Drops the entries of the client c (of every client when all) whose process has ended.
 * Only an entry older than authentication_timeout can be left by an ended process: a
 * backend that ends sooner drops its own.
 */
static void
sweep_pending(const Client *c, bool all, TimestampTz now)
{
	Pending    *old = palloc(sizeof(Pending) * PENDING_ENTRIES);
	int		   *at = palloc(sizeof(int) * PENDING_ENTRIES);
	TimestampTz before = now - (TimestampTz) AuthenticationTimeout * USECS_PER_SEC;
	int			n = 0;
	int			i;

	SpinLockAcquire(&throttle->pending_mutex);
	for (i = 0; i < PENDING_ENTRIES; i++)
	{
		Pending    *e = &throttle->pending[i];

		if (e->pid != 0 && e->since <= before && (all || same_client(e, c)))
		{
			old[n] = *e;
			at[n++] = i;
		}
	}
	SpinLockRelease(&throttle->pending_mutex);
	for (i = 0; i < n; i++)
	{
		uint64		start = process_start(old[i].pid);
		Pending    *e = &throttle->pending[at[i]];

		if (start != 0 && (start == PG_UINT64_MAX || old[i].started == 0 ||
						   start == old[i].started))
			continue;
		SpinLockAcquire(&throttle->pending_mutex);
		if (e->pid == old[i].pid && e->started == old[i].started && e->since == old[i].since)
			e->pid = 0;
		SpinLockRelease(&throttle->pending_mutex);
	}
	pfree(old);
	pfree(at);
}

/* the login is over (authenticated or not), or its process ends */
static void
leave_pending(void)
{
	if (pending_at < 0)
		return;
	SpinLockAcquire(&throttle->pending_mutex);
	if (throttle->pending[pending_at].pid == MyProcPid)
		throttle->pending[pending_at].pid = 0;
	SpinLockRelease(&throttle->pending_mutex);
	pending_at = -1;
}

static void
leave_pending_at_exit(int code, Datum arg)
{
	leave_pending();
}

/*
 * Before a refusal sent ahead of the startup packet: what the client has sent of its opening
 * within a moment is read, an encryption request answered no (as the server answers it when
 * it has no encryption to offer) and the startup packet dropped, so that the client reads
 * the refusal as the answer to its startup packet (a client that finds an error in place of
 * the answer to its encryption request shows no message of the server).
 */
static void
read_opening(Port *port)
{
	int			requests;

	for (requests = 0; requests < 2; requests++)
	{
		struct pollfd ready = {port->sock, POLLIN, 0};
		uint32		head[2];
		char		rest[1024];
		ssize_t		n;
		uint32		len;

		if (poll(&ready, 1, 50) <= 0)
			return;
		n = recv(port->sock, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
		if (n < (ssize_t) sizeof(head))
			return;
		len = pg_ntoh32(head[0]);
		if (len == sizeof(head) && (pg_ntoh32(head[1]) == NEGOTIATE_SSL_CODE ||
									pg_ntoh32(head[1]) == NEGOTIATE_GSS_CODE))
		{
			if (recv(port->sock, head, sizeof(head), MSG_DONTWAIT) != sizeof(head) ||
				send(port->sock, "N", 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
				return;
			continue;
		}
		/* the startup packet (of at most 10,000 bytes), as far as it is there */
		len = Min(len, 10000);
		while (len > 0 && (n = recv(port->sock, rest, Min(len, sizeof(rest)),
								   MSG_DONTWAIT)) > 0)
			len -= (uint32) n;
		return;
	}
}

/*
 * A connection arrives: it becomes one of its client's logins in progress, or is refused
 * when the client has PENDING_PER_CLIENT already.  before_startup: its startup packet is
 * not read yet.
 */
static void
arrive(Port *port, bool before_startup)
{
	const Client *c;
	TimestampTz now;
	uint64		started;
	bool		full;

	arrived = true;
	if (throttle == NULL || port == NULL)
		return;
	c = this_client_of(port);
	started = process_start(MyProcPid);
	if (started == PG_UINT64_MAX)
		started = 0;
	now = GetCurrentTimestamp();
	if (!take_pending(c, started, now, &full))
	{
		sweep_pending(c, full, now);
		if (!take_pending(c, started, now, &full))
		{
			if (before_startup)
				read_opening(port);
			PqCommMethods = socket_methods;
			ereport(FATAL,
					(errcode(ERRCODE_TOO_MANY_CONNECTIONS),
					 errmsg("login refused: too many logins from this client are in "
							"progress"),
					 errdetail("A client may have %d logins in progress at once; a login "
							   "that is not through within %d s ends.",
							   PENDING_PER_CLIENT, AuthenticationTimeout),
					 errhint("Finish or close the logins in progress, or try again in a "
							 "moment.")));
		}
	}
	/* (before the process has its slot, only a callback of the process's own exit may be set) */
	on_proc_exit(leave_pending_at_exit, (Datum) 0);
}

/*
 * The server logs each connection as it arrives, before its startup packet is read: there
 * the connection is looked at.
 */
static emit_log_hook_type next_emit_log_hook = NULL;

static void
watch_log(ErrorData *edata)
{
	if (!arrived && MyProcPort != NULL && MyProc == NULL && edata->elevel == LOG &&
		edata->message_id != NULL &&
		strncmp(edata->message_id, "connection received: ", 21) == 0)
		arrive(MyProcPort, true);
	if (next_emit_log_hook)
		next_emit_log_hook(edata);
}

/* --- the login ---------------------------------------------------------------------------- */

/* the login is looked at once: its key, and its share of the budget or a refusal */
static void
decide(Port *port)
{
	decided = true;
	/* a connection that the log did not show arriving is looked at here */
	if (!arrived)
		arrive(port, false);
	if (throttle == NULL || port == NULL || port->user_name == NULL || period_ms <= 0)
		return;
	login_key = key_of(this_client_of(port), port->user_name);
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
	leave_pending();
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
		SpinLockInit(&throttle->pending_mutex);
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
	next_emit_log_hook = emit_log_hook;
	emit_log_hook = watch_log;
	/* every backend forked from here starts its authentication with the watch */
	socket_methods = PqCommMethods;
	PqCommMethods = &watch_methods;
}
