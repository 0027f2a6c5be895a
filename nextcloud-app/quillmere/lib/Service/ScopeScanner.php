<?php

declare(strict_types=1);

namespace OCA\Quillmere\Service;

use OC\Core\Command\InterruptedException;
use OC\DB\Connection;
use OC\DB\ConnectionAdapter;
use OC\ForbiddenException;
use OCP\EventDispatcher\IEventDispatcher;
use OCP\Files\Events\FileCacheUpdated;
use OCP\Files\Events\NodeAddedToCache;
use OCP\Files\Events\NodeRemovedFromCache;
use OCP\Files\Mount\IMountPoint;
use OCP\Files\NotFoundException;
use OCP\Files\StorageNotAvailableException;
use OCP\Lock\LockedException;
use OCP\Server;
use Psr\Log\LoggerInterface;

/**
 * Scans one scope of a target with Nextcloud's scanner, the way files:scan
 * (for a user) and groupfolders:scan (for a group folder) do, and says how it
 * went in quillmere's terms:
 * - "succeeded": the scan ran to its end; errors it met on single entries (an
 *   unreadable folder, a name Nextcloud refuses) are counted and quoted, as
 *   occ counts them in its summary;
 * - "failed": it did not run or stopped early and a retry may help (another
 *   process is scanning, an exception such as "database is locked");
 * - "cutShort": SIGTERM or SIGINT interrupted it ("Interrupted by user").
 * The reason is occ's own message for the same case.
 *
 * A scope folder that no longer exists on disk is widened to its nearest
 * existing ancestor, whose scan removes what is gone; occ would say "Path not
 * found" and scan nothing.
 *
 * One object serves every request of the process; the counters belong to the
 * request being scanned.
 */
final class ScopeScanner {
	private const MAX_MESSAGES = 20;

	private array $stats = [];
	/** @var \WeakMap<object, true> storage scanners that report to $stats already */
	private \WeakMap $listening;

	/**
	 * @param \Closure():void $checkInterrupt throws InterruptedException once
	 *                                        SIGTERM or SIGINT has come
	 */
	public function __construct(
		private readonly IEventDispatcher $eventDispatcher,
		private readonly LoggerInterface $logger,
		private readonly \Closure $checkInterrupt,
	) {
		$this->listening = new \WeakMap();
		$this->resetStats();
		$this->eventDispatcher->addListener(NodeAddedToCache::class, function (): void {
			++$this->stats['new'];
		});
		$this->eventDispatcher->addListener(FileCacheUpdated::class, function (): void {
			++$this->stats['updated'];
		});
		$this->eventDispatcher->addListener(NodeRemovedFromCache::class, function (): void {
			++$this->stats['removed'];
		});
	}

	/** Resets the counters before a new request. */
	public function resetStats(): void {
		$this->stats = ['folders' => 0, 'files' => 0, 'new' => 0, 'updated' => 0, 'removed' => 0, 'errors' => 0, 'messages' => []];
	}

	/** The counters of the current request, for its answer. */
	public function stats(): array {
		return $this->stats;
	}

	/**
	 * The scope folder's nearest ancestor that is a folder on disk, itself
	 * when it is one; "" (the files' root) at the top.
	 */
	public function existingFolder(TargetFiles $files, string $folder): string {
		while ($folder !== '' && !$files->storage->is_dir($files->internalPath($folder))) {
			$folder = TargetFiles::parentOf($folder);
		}
		return $folder;
	}

	/**
	 * Scans user $uid: the folder $folder of their files (relative, "" for the
	 * files' root), or with $folder null their whole storage, as files:scan
	 * does with --path or with the user's name.
	 *
	 * @return array{outcome: string, reason: string}
	 */
	public function scanUser(string $uid, ?string $folder, bool $shallow): array {
		$checkInterrupt = $this->checkInterrupt;
		$connection = Server::get(Connection::class);
		$scanner = new \OC\Files\Utils\Scanner($uid, new ConnectionAdapter($connection), $this->eventDispatcher, $this->logger);
		$scanner->listen('\OC\Files\Utils\Scanner', 'scanFile', function () use ($checkInterrupt): void {
			++$this->stats['files'];
			$checkInterrupt();
		});
		$scanner->listen('\OC\Files\Utils\Scanner', 'scanFolder', function () use ($checkInterrupt): void {
			++$this->stats['folders'];
			$checkInterrupt();
		});
		$scanner->listen('\OC\Files\Utils\Scanner', 'StorageNotAvailable', function (StorageNotAvailableException $e): void {
			$this->error('Error while scanning, storage not available (' . $e->getMessage() . ')');
		});
		$scanner->listen('\OC\Files\Utils\Scanner', 'normalizedNameMismatch', function ($fullPath): void {
			$this->error('Entry "' . $fullPath . '" will not be accessible due to incompatible encoding');
		});
		$path = $folder === null ? "/$uid" : "/$uid/files" . ($folder === '' ? '' : "/$folder");
		return $this->run(function () use ($scanner, $path, $shallow): void {
			$scanner->scan($path, !$shallow);
		}, $uid);
	}

	/**
	 * Scans group folder mounts: the folder $folder of its files mount, or with
	 * $folder null every mount given (files, trash bin, versions), as
	 * groupfolders:scan does with and without --path.
	 *
	 * @param array<string, IMountPoint> $mounts
	 * @return array{outcome: string, reason: string}
	 */
	public function scanGroupFolder(array $mounts, ?string $folder, bool $shallow): array {
		return $this->run(function () use ($mounts, $folder, $shallow): void {
			foreach ($mounts as $type => $mount) {
				if ($folder !== null && $type !== 'files') {
					continue;
				}
				/** @var \OC\Files\Cache\Scanner $scanner */
				$scanner = $mount->getStorage()->getScanner();
				$this->listenTo($scanner);
				$scanner->setUseTransactions(false);
				$scanner->scan($folder ?? '', !$shallow);
			}
		}, null);
	}

	private function listenTo(object $scanner): void {
		// A storage's scanner may serve several requests: listen to it once.
		if (isset($this->listening[$scanner])) {
			return;
		}
		$this->listening[$scanner] = true;
		$checkInterrupt = $this->checkInterrupt;
		$scanner->listen('\OC\Files\Cache\Scanner', 'scanFile', function () use ($checkInterrupt): void {
			++$this->stats['files'];
			$checkInterrupt();
		});
		$scanner->listen('\OC\Files\Cache\Scanner', 'scanFolder', function () use ($checkInterrupt): void {
			++$this->stats['folders'];
			$checkInterrupt();
		});
		$scanner->listen('\OC\Files\Cache\Scanner', 'normalizedNameMismatch', function ($fullPath): void {
			$this->error('Entry "' . $fullPath . '" will not be accessible due to incompatible encoding');
		});
	}

	/**
	 * Runs $scan with PHP's errors counted as files:scan counts them, and
	 * turns what it throws into an outcome.
	 *
	 * @return array{outcome: string, reason: string}
	 */
	private function run(callable $scan, ?string $uid): array {
		set_error_handler(function (int $severity, string $message): bool {
			if ($severity === E_DEPRECATED || $severity === E_USER_DEPRECATED) {
				return false;
			}
			$this->error('Error during scan: ' . $message);
			return true;
		}, E_ALL);
		try {
			$scan();
			return ['outcome' => 'succeeded', 'reason' => ''];
		} catch (InterruptedException) {
			return ['outcome' => 'cutShort', 'reason' => 'Interrupted by user'];
		} catch (ForbiddenException $e) {
			return ['outcome' => 'failed', 'reason' => "Home storage for user $uid not writable or 'files' subdirectory missing: " . $e->getMessage()];
		} catch (NotFoundException $e) {
			return ['outcome' => 'failed', 'reason' => 'Path not found: ' . $e->getMessage()];
		} catch (LockedException $e) {
			if (str_starts_with($e->getPath(), 'scanner::')) {
				return ['outcome' => 'failed', 'reason' => "Another process is already scanning '" . substr($e->getPath(), strlen('scanner::')) . "'"];
			}
			return ['outcome' => 'failed', 'reason' => 'Exception during scan: ' . $e->getMessage()];
		} catch (\Exception $e) {
			return ['outcome' => 'failed', 'reason' => 'Exception during scan: ' . $e->getMessage()];
		} finally {
			restore_error_handler();
		}
	}

	private function error(string $message): void {
		++$this->stats['errors'];
		if (count($this->stats['messages']) < self::MAX_MESSAGES) {
			$this->stats['messages'][] = $message;
		}
	}
}
