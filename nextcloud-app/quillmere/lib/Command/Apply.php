<?php

declare(strict_types=1);

namespace OCA\Quillmere\Command;

use OC\Core\Command\Base;
use OC\DB\Connection;
use OCA\Quillmere\Service\PendingRenameGuess;
use OCA\Quillmere\Service\RenameApplier;
use OCA\Quillmere\Service\ScopeScanner;
use OCA\Quillmere\Service\TargetResolver;
use OCP\EventDispatcher\IEventDispatcher;
use OCP\Server;
use Psr\Log\LoggerInterface;
use Symfony\Component\Console\Input\InputInterface;
use Symfony\Component\Console\Output\OutputInterface;

/**
 * occ quillmere:apply: reads requests from stdin, one JSON object per line,
 * and answers each with one JSON line on stdout, in order, until stdin ends
 * or SIGTERM/SIGINT comes. One PHP start-up serves every request.
 *
 * A request:
 *   {"id": 7, "user": "alice",            (or "groupfolder": "1")
 *    "renames": [{"from": "Docs/a.txt", "to": "Docs/b.txt"}, ...],
 *    "scope": {"folder": "Docs", "shallow": true}}   (or {"whole": true})
 * Paths are relative to the target's files ("" is their root). The renames
 * are applied to the file cache first, in order (RenameApplier), then the
 * scope is scanned (ScopeScanner); with "scan": "ifFellBack", only when a
 * rename could not be applied (the request holds nothing but renames, and
 * a scan would see renames done on disk but not yet sent as deletes and
 * adds). With "mayWait": true, a request whose scan would likely take a
 * move not yet sent for a delete and an add (PendingRenameGuess) scans
 * nothing and fails with the reason "A rename may be on its way: ENTRY":
 * the caller retries it shortly, with the rename by then, and without
 * "mayWait". A request without a scope scans the whole
 * target; a scope folder that is not inside the target's files is refused,
 * and the whole target is scanned instead.
 *
 * The answer:
 *   {"id": 7, "user": "alice", "outcome": "succeeded", "reason": "",
 *    "applied": [{"from": ..., "to": ...}],
 *    "fellBack": [{"from": ..., "to": ..., "reason": "the source is not in the file cache"}],
 *    "scanned": {"folder": "Docs", "shallow": true},
 *    "folders": 1, "files": 3, "new": 0, "updated": 1, "removed": 0,
 *    "errors": 0, "messages": [], "milliseconds": 12, "memoryBytes": 31457280}
 * "scanned" is null when no scan ran. "outcome" is "succeeded", "failed" (a retry may help), "unscannable" (the
 * target or the request can't be scanned; a retry can't help) or "cutShort"
 * (interrupted by SIGTERM or SIGINT; the process then ends). "reason" is
 * occ's message for the same case. A request interrupted before its answer
 * was written has no answer: the caller counts it as cut short.
 */
class Apply extends Base {
	/** The reason of a request held back by "mayWait", followed by the entry. */
	public const MAY_WAIT_REASON = 'A rename may be on its way: ';

	private bool $stopping = false;

	public function __construct(
		private readonly TargetResolver $targets,
		private readonly RenameApplier $renames,
		private readonly PendingRenameGuess $pendingRename,
	) {
		parent::__construct();
	}

	protected function configure(): void {
		parent::configure();
		$this
			->setName('quillmere:apply')
			->setDescription('apply renames made outside Nextcloud to the file cache and scan what changed, reading requests from stdin, one JSON object per line');
	}

	public function cancelOperation(): void {
		parent::cancelOperation();
		$this->stopping = true;
	}

	protected function execute(InputInterface $input, OutputInterface $output): int {
		// The answers own stdout: PHP's notices go to stderr.
		ini_set('display_errors', 'stderr');
		if (function_exists('pcntl_signal')) {
			// As Base::run does, without restarting system calls: SIGTERM must
			// also end a worker that waits for its next request.
			pcntl_signal(SIGTERM, [$this, 'cancelOperation'], false);
			pcntl_signal(SIGINT, [$this, 'cancelOperation'], false);
		}
		$this->reconnectToDatabase();
		$scanner = new ScopeScanner(
			Server::get(IEventDispatcher::class),
			Server::get(LoggerInterface::class),
			function (): void {
				$this->abortIfInterrupted();
			},
		);

		$stdin = fopen('php://stdin', 'r');
		stream_set_blocking($stdin, false);
		$pending = '';
		$ended = false;
		while (!$this->stopping) {
			$newline = strpos($pending, "\n");
			if ($newline === false && !$ended) {
				$ended = !$this->readMore($stdin, $pending);
				continue;
			}
			if ($newline === false) {
				// The last request may lack its newline.
				if ($pending === '') {
					break;
				}
				$newline = strlen($pending);
			}
			$line = substr($pending, 0, $newline);
			$pending = (string)substr($pending, $newline + 1);
			if (trim($line) === '') {
				continue;
			}
			$answer = $this->answer($line, $scanner);
			$output->writeln(json_encode($answer, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE), OutputInterface::OUTPUT_RAW);
			if ($answer['outcome'] === 'cutShort') {
				break;
			}
		}
		return self::SUCCESS;
	}

	/**
	 * Waits for stdin and appends what it holds to $pending. Returns false
	 * at its end. select() is never restarted after a signal, so SIGTERM ends
	 * the wait even for a worker idle between requests.
	 */
	private function readMore($stdin, string &$pending): bool {
		$read = [$stdin];
		$none = null;
		$ready = @stream_select($read, $none, $none, null);
		if (function_exists('pcntl_signal_dispatch')) {
			pcntl_signal_dispatch();
		}
		if ($ready === false || $ready === 0) {
			return !$this->stopping;
		}
		$chunk = fread($stdin, 65536);
		if ($chunk === false || ($chunk === '' && feof($stdin))) {
			return false;
		}
		$pending .= $chunk;
		return true;
	}

	private function answer(string $line, ScopeScanner $scanner): array {
		$start = hrtime(true);
		$scanner->resetStats();
		try {
			$answer = $this->handle($line, $scanner);
		} catch (\Throwable $e) {
			$answer = ['outcome' => 'failed', 'reason' => 'Exception during scan: ' . $e->getMessage()];
		}
		$answer += ['applied' => [], 'fellBack' => [], 'scanned' => null];
		$request = json_decode($line, true);
		// "id" comes first: quillmere finds an answer on its line from there,
		// whatever PHP printed before it. The target goes back as the string
		// it came as.
		$head = ['id' => is_array($request) ? ($request['id'] ?? null) : null];
		foreach (['user', 'groupfolder'] as $kind) {
			if (is_array($request) && (is_string($request[$kind] ?? null) || is_int($request[$kind] ?? null))) {
				$head[$kind] = (string)$request[$kind];
			}
		}
		$answer = $head + $answer;
		$answer += $scanner->stats();
		$answer['milliseconds'] = intdiv(hrtime(true) - $start, 1000000);
		$answer['memoryBytes'] = memory_get_usage();
		return $answer;
	}

	private function handle(string $line, ScopeScanner $scanner): array {
		$request = json_decode($line, true);
		if (!is_array($request) || array_is_list($request)) {
			return self::invalid('not a JSON object');
		}
		$renames = $request['renames'] ?? [];
		if (!is_array($renames) || !array_is_list($renames)) {
			return self::invalid('"renames" is not a list');
		}
		$scope = $request['scope'] ?? ['whole' => true];
		if (!is_array($scope)) {
			return self::invalid('"scope" is not an object');
		}

		if (isset($request['user']) === isset($request['groupfolder'])) {
			return self::invalid('it names no target, or two: give "user" or "groupfolder"');
		}
		$whole = ($scope['whole'] ?? false) === true || !array_key_exists('folder', $scope);
		if (isset($request['user'])) {
			if (!is_string($request['user'])) {
				return self::invalid('"user" is not a string');
			}
			$files = $this->targets->user($request['user']);
			$mounts = null;
		} else {
			$id = $request['groupfolder'];
			if (!is_int($id) && !(is_string($id) && ctype_digit($id))) {
				return self::invalid('"groupfolder" is not a folder id');
			}
			$folder = $this->targets->groupFolder((int)$id, $whole || !is_string($scope['folder']));
			if (is_string($folder)) {
				$files = $folder;
			} else {
				$files = $folder['files'];
				$mounts = $folder['mounts'];
			}
		}
		if (is_string($files)) {
			return ['outcome' => 'unscannable', 'reason' => $files];
		}

		$answer = $this->renames->apply($files, $renames);
		if (($request['scan'] ?? 'always') === 'ifFellBack' && $answer['fellBack'] === []) {
			return ['outcome' => 'succeeded', 'reason' => '', 'scanned' => null] + $answer;
		}

		$folderPath = null;
		$shallow = false;
		if (!$whole) {
			$refusal = $files->refusal($scope['folder'], true) ?? $files->diskRefusal($scope['folder']);
			if ($refusal === null) {
				$folderPath = $scanner->existingFolder($files, $scope['folder']);
				$shallow = ($scope['shallow'] ?? false) === true;
			} else {
				$answer['scopeRefused'] = $refusal;
				if ($mounts !== null && !isset($mounts['trashbin'])) {
					$mounts = $this->targets->groupFolder((int)$request['groupfolder'], true)['mounts'] ?? $mounts;
				}
			}
		}
		if (($request['mayWait'] ?? false) === true) {
			$suspect = $this->pendingRename->find($files, $folderPath, $shallow);
			if ($suspect !== null) {
				return ['outcome' => 'failed', 'reason' => self::MAY_WAIT_REASON . $suspect, 'scanned' => null] + $answer;
			}
		}
		$answer['scanned'] = $folderPath === null ? ['whole' => true] : ['folder' => $folderPath, 'shallow' => $shallow];
		$result = $mounts === null
			? $scanner->scanUser($files->displayName, $folderPath, $shallow)
			: $scanner->scanGroupFolder($mounts, $folderPath, $shallow);
		return $result + $answer;
	}

	private static function invalid(string $why): array {
		return ['outcome' => 'unscannable', 'reason' => "Invalid request: $why"];
	}

	private function reconnectToDatabase(): void {
		// As files:scan does: a fresh connection for a long scan.
		$connection = Server::get(Connection::class);
		try {
			$connection->close();
		} catch (\Exception) {
		}
		$connection->connect();
	}
}
